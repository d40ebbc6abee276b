<?php
// The server side of the HTTP tunnel: carries one TCP byte stream per tunnel
// between the driver and a database through plain HTTP requests.
//
// Requests (query parameters; every reply body starts with "OK:" or "ER:"):
//   a=c&s=HOST&p=PORT&id=ID   opens tunnel ID to HOST:PORT; answered "OK:"
//                             once the driver has seen it open, a failure
//                             with "ER:" followed by the reason (and an
//                             error status when the request is refused).
//   a=t&s=HOST&p=PORT&id=ID   once tunnel ID is open: "OK:" PORT "\n" KEEP "\n"
//                             (its tunnel port and keep-alive time in seconds);
//                             before that "ER:" and a reason.
//   a=r&port=N   "OK:" and the bytes the host sent; waits until there are
//                some. "OK:" alone means the host ended the stream.
//   a=w&port=N   POST: the body goes to the host; "OK:" once it is written.
//   a=s&port=N   "OK:" when bytes wait to be read (or the stream ended);
//                "NO:" when none came within HOLD seconds.
//   a=l&port=N   keep-alive: "OK:".
//   a=x&port=N   closes the tunnel: "OK:".
// A tunnel that no request touched for KEEP seconds is closed.
//
// Configuration, from the environment of the web server:
//   TUNNEL_ALLOW      the only targets, as "host:port" separated by commas
//                     ("[::1]:3306" for an IPv6 address); nothing else is
//                     ever connected to, and without it nothing at all.
//   TUNNEL_KEEPALIVE  KEEP in seconds (default 30).
//   TUNNEL_HOLD       HOLD in seconds (default 10).
//   TUNNEL_STATE_DIR  folder of the tunnel registry (default: a folder of
//                     its own in the system's temporary folder).
//   TUNNEL_USER, TUNNEL_PASSWORD  Basic credentials every request must carry;
//   TUNNEL_TOKEN      a Bearer token accepted instead (or alone).
//   TUNNEL_LOG        a file that gets the query of every request.
//
// Inside, the "c" request starts a process of the tunnel's own (this script
// under the command-line PHP), which keeps the TCP connection and listens
// on a loopback port of its own, the tunnel port; the other requests reach it
// there with one line "KEY COMMAND LENGTH" and the body, and get back one line
// with the reply's length and the reply. KEY is a random secret that only
// the registry file (readable by the web server's user alone) holds.
//
// Run it where requests are served side by side, each by a PHP process that
// is free (a web server with PHP as FastCGI, as tests/server/tunnel.sh sets
// up): a tunnel's reads, writes and waits may be under way at once, and
// reads and waits are held until the host sends something.

set_time_limit(0);
ignore_user_abort(true);
error_reporting(E_ALL & ~E_WARNING & ~E_NOTICE);

const TARGET_BUFFER = 8 * 1024 * 1024;  // bytes read ahead from the host
const READ_BLOCK = 1024 * 1024;

function setting(string $name, string $default = ''): string {
    $v = getenv($name);
    if ($v === false && isset($_SERVER[$name])) $v = (string)$_SERVER[$name];
    return ($v === false || $v === '') ? $default : $v;
}

// One reply with its exact length; the script ends with it.
function reply(string $body, int $status = 200, string $reason = ''): void {
    if ($status !== 200) {
        header(sprintf('HTTP/1.1 %d %s', $status, $reason !== '' ? $reason : 'Error'));
    }
    header('Content-Type: application/octet-stream');
    header('Cache-Control: no-store');
    header('Content-Length: ' . strlen($body));
    echo $body;
    exit;
}

function state_dir(): string {
    $dir = setting('TUNNEL_STATE_DIR');
    if ($dir === '') $dir = sys_get_temp_dir() . '/http-tunnel-' . getmyuid();
    if (!is_dir($dir)) @mkdir($dir, 0700, true);
    return $dir;
}

// Writes a registry file in one step, readable by this user only.
function publish(string $path, string $content): void {
    $tmp = $path . '.' . bin2hex(random_bytes(4));
    $old = umask(077);
    file_put_contents($tmp, $content);
    umask($old);
    rename($tmp, $path);
}

function check_credentials(): void {
    $user = setting('TUNNEL_USER');
    $password = setting('TUNNEL_PASSWORD');
    $token = setting('TUNNEL_TOKEN');
    if ($user === '' && $token === '') return;
    $auth = $_SERVER['HTTP_AUTHORIZATION'] ?? '';
    if ($token !== '' && strncasecmp($auth, 'Bearer ', 7) === 0 && hash_equals($token, trim(substr($auth, 7)))) return;
    if ($user !== '' && strncasecmp($auth, 'Basic ', 6) === 0) {
        $pair = explode(':', (string)base64_decode(trim(substr($auth, 6)), true), 2);
        if (count($pair) === 2 && hash_equals($user, $pair[0]) && hash_equals($password, $pair[1])) return;
    }
    header('WWW-Authenticate: Basic realm="tunnel"');
    reply('ER:Authentication required', 401, 'Unauthorized');
}

function allowed(string $host, int $port): bool {
    foreach (explode(',', setting('TUNNEL_ALLOW')) as $entry) {
        $entry = trim($entry);
        $colon = strrpos($entry, ':');
        if ($colon === false) continue;
        $h = trim(substr($entry, 0, $colon), '[]');
        if (strcasecmp($h, $host) === 0 && (int)substr($entry, $colon + 1) === $port) return true;
    }
    return false;
}

function tunnel_id(): string {
    $id = $_GET['id'] ?? '';
    if (!preg_match('/^[0-9]{1,6}_[0-9]{1,6}$/', $id)) reply('ER:Invalid tunnel id', 400, 'Bad Request');
    return $id;
}

function target(): array {
    $host = $_GET['s'] ?? '';
    $port = $_GET['p'] ?? '';
    if ($host === '' || preg_match('/[\x00-\x20]/', $host) || !preg_match('/^[0-9]{1,5}$/', $port)
        || (int)$port < 1 || (int)$port > 65535) {
        reply('ER:Invalid host or port', 400, 'Bad Request');
    }
    return [$host, (int)$port];
}

// ---------------------------------------------------------------------------
// Opening a tunnel ("c")

const CONNECT_TIMEOUT = 10;  // seconds for the host to accept
const SEEN_WAIT = 2;         // seconds "c" waits for the driver's "t" to see the tunnel

// The "c" request starts the tunnel as a process of its own (the web
// server's PHP processes are not held for a tunnel's life, and one that
// queues requests behind its running script starves none), waits for it to
// report, and answers once the driver has seen the tunnel open (or failed).
function open_tunnel(string $dir): void {
    $id = tunnel_id();
    [$host, $port] = target();
    if (!allowed($host, $port)) {
        $text = "The tunnel does not connect to $host port $port";
        reply("ER:$text", 403, $text);
    }
    $idFile = "$dir/id-$id";
    $old = umask(077);
    $reserved = @fopen($idFile, 'x');
    umask($old);
    if ($reserved === false) reply('ER:Tunnel id is in use', 409, 'Conflict');
    fclose($reserved);
    // The tunnel process gets no descriptor of this server (its listening
    // socket would outlive the server).
    // The command-line PHP (under FastCGI, PHP_BINARY is php-cgi).
    $php = PHP_SAPI === 'cli-server' ? PHP_BINARY : PHP_BINDIR . '/php';
    $command = implode(' ', array_map('escapeshellarg', [$php, __FILE__, 'tunnel', $dir, $id, $host, (string)$port]));
    $closeAll = 'for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done 2>/dev/null; exec ';
    exec('/bin/bash -c ' . escapeshellarg($closeAll . $command) . ' </dev/null >/dev/null 2>&1 &');

    $until = microtime(true) + CONNECT_TIMEOUT + 5;
    for (;;) {
        clearstatcache();
        $entry = @file_get_contents($idFile);
        if ($entry !== false && strncmp($entry, 'ER:', 3) === 0) {
            // Told in the body: web servers put their own reason phrase on
            // an error status.
            @unlink($idFile);
            reply($entry);
        }
        if ($entry !== false && substr_count($entry, "\n") >= 4) break;
        if ($entry === false || microtime(true) > $until) {
            @unlink($idFile);
            reply('ER:The tunnel process did not start', 500, 'The tunnel process did not start');
        }
        usleep(10000);
    }
    $until = microtime(true) + SEEN_WAIT;
    while (!file_exists("$dir/seen-$id") && file_exists($idFile) && microtime(true) < $until) {
        usleep(10000);
        clearstatcache();
    }
    reply('OK:');
}

// The tunnel's own process: connects to the host, publishes the tunnel
// port (and the key that requests must show) and serves the tunnel until
// "x" or until no request came for the keep-alive time.
function run_tunnel(string $dir, string $id, string $host, int $port): void {
    $idFile = "$dir/id-$id";
    $address = strpos($host, ':') !== false ? "tcp://[$host]:$port" : "tcp://$host:$port";
    $target = @stream_socket_client($address, $errno, $errstr, CONNECT_TIMEOUT);
    if ($target === false) {
        publish($idFile, "ER:Cannot connect to $host port $port: $errstr");
        return;
    }
    $listener = @stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
    if ($listener === false) {
        publish($idFile, "ER:Cannot open the tunnel port: $errstr");
        return;
    }
    $name = stream_socket_get_name($listener, false);
    $tunnelPort = (int)substr($name, strrpos($name, ':') + 1);
    $key = bin2hex(random_bytes(16));
    $keepAlive = max(1, (int)setting('TUNNEL_KEEPALIVE', '30'));
    $keyFile = "$dir/port-$tunnelPort";
    publish($keyFile, $key);
    publish($idFile, "$host\n$port\n$tunnelPort\n$keepAlive\n");
    try {
        serve($target, $listener, $key, $keepAlive, max(1, (int)setting('TUNNEL_HOLD', '10')));
    } finally {
        @unlink($idFile);
        @unlink($keyFile);
        @unlink("$dir/seen-$id");
    }
}

// Per request on the tunnel port: 'state' is head (reading its line), body
// (reading a write's bytes), hold (waiting for data, a flush or its time),
// send (writing the reply), then it goes.
function serve($target, $listener, string $key, int $keepAlive, int $hold): void {
    stream_set_blocking($target, false);
    stream_set_read_buffer($target, 0);
    stream_set_chunk_size($target, READ_BLOCK);
    stream_set_blocking($listener, false);
    $in = '';            // from the host, not yet handed out
    $ended = false;      // the host ended the stream (or it failed)
    $failure = '';       // why, when it failed
    $out = '';           // for the host, not yet written
    $written = 0;        // bytes written to the host so far
    $queued = 0;         // bytes ever queued for the host
    $clients = [];
    $last = microtime(true);
    $closing = false;

    for (;;) {
        $now = microtime(true);
        foreach ($clients as $i => &$c) {
            if ($c['state'] !== 'hold') continue;
            $answer = null;
            switch ($c['cmd']) {
                case 'r':
                    if ($in !== '') {
                        $answer = 'OK:' . $in;
                        $in = '';
                    } elseif ($ended || $closing) {
                        $answer = ($failure !== '' && !$closing) ? "ER:$failure" : 'OK:';
                    }
                    break;
                case 's':
                    if ($in !== '' || $ended || $closing) $answer = 'OK:';
                    elseif ($now >= $c['until']) $answer = 'NO:';
                    break;
                case 'w':
                    if ($written >= $c['mark']) $answer = 'OK:';
                    elseif ($ended && $failure !== '') $answer = "ER:$failure";
                    elseif ($ended || $closing) $answer = 'ER:The connection to the host is closed';
                    break;
            }
            if ($answer !== null) {
                $c['reply'] = strlen($answer) . "\n" . $answer;
                $c['state'] = 'send';
            }
        }
        unset($c);

        if ($closing && !$clients) break;
        if (!$clients && $now - $last > $keepAlive) break;

        $read = [$listener];
        $write = [];
        if (!$ended && strlen($in) < TARGET_BUFFER) $read[] = $target;
        if ($out !== '' && !$ended) $write[] = $target;
        foreach ($clients as $c) {
            if ($c['state'] === 'head' || $c['state'] === 'body') $read[] = $c['s'];
            elseif ($c['state'] === 'send') $write[] = $c['s'];
        }
        $wait = 1.0;
        foreach ($clients as $c) {
            if ($c['state'] === 'hold' && $c['cmd'] === 's') $wait = min($wait, max(0.0, $c['until'] - $now));
        }
        $except = null;
        $n = @stream_select($read, $write, $except, (int)$wait, (int)(($wait - (int)$wait) * 1e6));
        if ($n === false) break;

        foreach ($read as $r) {
            if ($r === $listener) {
                while (($s = @stream_socket_accept($listener, 0)) !== false) {
                    stream_set_blocking($s, false);
                    stream_set_read_buffer($s, 0);
                    $clients[(int)$s] = ['s' => $s, 'state' => 'head', 'buf' => '', 'cmd' => '', 'left' => 0,
                                         'reply' => '', 'until' => 0.0, 'mark' => 0];
                }
            } elseif ($r === $target) {
                // All the host has sent so far, so that a waiting read
                // takes it in one reply.
                do {
                    $data = fread($target, READ_BLOCK);
                    if ($data === false || ($data === '' && feof($target))) {
                        $ended = true;
                        break;
                    }
                    $in .= $data;
                    $more = [$target];
                    $none = null;
                } while ($data !== '' && strlen($in) < TARGET_BUFFER
                         && @stream_select($more, $none, $none, 0) > 0);
            } else {
                $id = (int)$r;
                $c = &$clients[$id];
                $data = fread($r, READ_BLOCK);
                if ($data === false || ($data === '' && feof($r))) {
                    fclose($r);
                    unset($clients[$id]);
                    unset($c);
                    continue;
                }
                if ($c['state'] === 'head') {
                    $c['buf'] .= $data;
                    $eol = strpos($c['buf'], "\n");
                    if ($eol === false) {
                        if (strlen($c['buf']) > 256) { fclose($r); unset($clients[$id]); }
                        unset($c);
                        continue;
                    }
                    $parts = explode(' ', substr($c['buf'], 0, $eol));
                    $data = substr($c['buf'], $eol + 1);
                    $c['buf'] = '';
                    if (count($parts) !== 3 || !hash_equals($key, $parts[0])
                        || !in_array($parts[1], ['r', 'w', 's', 'l', 'x'], true) || !ctype_digit($parts[2])) {
                        fclose($r);
                        unset($clients[$id]);
                        unset($c);
                        continue;
                    }
                    $last = microtime(true);
                    $c['cmd'] = $parts[1];
                    $c['left'] = (int)$parts[2];
                    $c['state'] = 'body';
                }
                if ($c['state'] === 'body') {
                    $take = min(strlen($data), $c['left']);
                    if ($c['cmd'] === 'w' && $take > 0) {
                        $out .= substr($data, 0, $take);
                        $queued += $take;
                    }
                    $c['left'] -= $take;
                    if ($c['left'] === 0) {
                        $c['state'] = 'hold';
                        $c['mark'] = $queued;
                        $c['until'] = microtime(true) + $hold;
                        if ($c['cmd'] === 'l') $c['state'] = 'send';
                        if ($c['cmd'] === 'x') {
                            $c['state'] = 'send';
                            $closing = true;
                        }
                        if ($c['state'] === 'send') $c['reply'] = "3\nOK:";
                    }
                }
                unset($c);
            }
        }

        foreach ($write as $w) {
            if ($w === $target) {
                $n = @fwrite($target, $out, READ_BLOCK);
                if ($n === false) {
                    $ended = true;
                    $failure = 'Cannot write to the host';
                } elseif ($n > 0) {
                    $written += $n;
                    $out = (string)substr($out, $n);
                }
            } else {
                $id = (int)$w;
                $c = &$clients[$id];
                $n = @fwrite($w, $c['reply'], READ_BLOCK);
                if ($n === false) {
                    $c['reply'] = '';
                } elseif ($n > 0) {
                    $c['reply'] = (string)substr($c['reply'], $n);
                }
                if ($c['reply'] === '') {
                    fclose($w);
                    unset($clients[$id]);
                    $last = microtime(true);
                }
                unset($c);
            }
        }
    }
    foreach ($clients as $c) fclose($c['s']);
    fclose($listener);
    fclose($target);
}

// ---------------------------------------------------------------------------
// The other requests

function connect_result(string $dir): void {
    $id = tunnel_id();
    [$host, $port] = target();
    $entry = @file_get_contents("$dir/id-$id");
    $lines = $entry === false ? [] : explode("\n", $entry);
    if (count($lines) < 5) reply('ER:The tunnel is not open yet');
    if (strcasecmp($lines[0], $host) !== 0 || (int)$lines[1] !== $port) reply('ER:Unknown tunnel');
    touch("$dir/seen-$id");
    reply("OK:{$lines[2]}\n{$lines[3]}\n");
}

function relay(string $dir, string $command): void {
    $port = $_GET['port'] ?? '';
    if (!preg_match('/^[0-9]{1,5}$/', $port) || (int)$port < 1 || (int)$port > 65535) {
        reply('ER:Invalid tunnel port', 400, 'Bad Request');
    }
    $key = @file_get_contents("$dir/port-" . (int)$port);
    $s = $key === false ? false : @stream_socket_client('tcp://127.0.0.1:' . (int)$port, $errno, $errstr, 5);
    if ($s === false) reply('ER:The tunnel is closed');
    $body = '';
    if ($command === 'w') {
        $body = (string)file_get_contents('php://input');
        $expected = $_SERVER['CONTENT_LENGTH'] ?? '';
        if ($expected === '' || (int)$expected !== strlen($body)) reply('ER:Incomplete request body');
    }
    stream_set_timeout($s, 86400);
    $message = "$key $command " . strlen($body) . "\n" . $body;
    for ($done = 0; $done < strlen($message); $done += $n) {
        $n = @fwrite($s, substr($message, $done, READ_BLOCK));
        if ($n === false || $n === 0) reply('ER:The tunnel is closed');
    }
    $head = fgets($s);
    if ($head === false || !ctype_digit(trim($head))) reply('ER:The tunnel is closed');
    $left = (int)trim($head);
    header('Content-Type: application/octet-stream');
    header('Cache-Control: no-store');
    header("Content-Length: $left");
    while ($left > 0) {
        $data = fread($s, min($left, READ_BLOCK));
        if ($data === false || $data === '') break;  // the reply stays short: the client sees the break
        echo $data;
        $left -= strlen($data);
    }
    fclose($s);
    exit;
}

if (PHP_SAPI === 'cli') {
    // Started by a "c" request: php tunnel.php tunnel DIR ID HOST PORT.
    if (($argv[1] ?? '') !== 'tunnel' || count($argv) !== 6) {
        fwrite(STDERR, "This script is run by a web server.\n");
        exit(2);
    }
    run_tunnel($argv[2], $argv[3], $argv[4], (int)$argv[5]);
    exit;
}

if (($log = setting('TUNNEL_LOG')) !== '') {
    file_put_contents($log, ($_SERVER['QUERY_STRING'] ?? '') . "\n", FILE_APPEND | LOCK_EX);
}
check_credentials();
$dir = state_dir();
$command = $_GET['a'] ?? '';
switch ($command) {
    case 'c': open_tunnel($dir); break;
    case 't': connect_result($dir); break;
    case 'r': case 'w': case 's': case 'l': case 'x': relay($dir, $command); break;
    default: reply('ER:Unknown command', 400, 'Bad Request');
}
