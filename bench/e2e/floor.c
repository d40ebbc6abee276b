/* The C client library floor of the end-to-end benchmarks: the same
 * workloads as bench.py runs through the Python drivers, done straight on
 * libmariadb without building any Python object. It reads the server from
 * the MYSQL_TEST_* variables and prints one JSON line per run:
 *   {"seconds": S, "rows": N, "check": C, "peak_kb": K, "before_kb": B}
 * or {"error": "..."} with exit status 1. "check" is a workload-specific
 * number that bench.py compares with what the Python drivers saw, so a floor
 * that read the wrong rows cannot pass as fast.
 *
 *   floor fetch-store ROWS   SELECT all rows, mysql_store_result + fetch_row
 *   floor fetch-use ROWS     the same, streamed with mysql_use_result
 *   floor insert ROWS        one prepared INSERT executed over column arrays
 *   floor point COUNT ROWS   COUNT prepared point SELECTs by primary key
 *   floor connect COUNT      connect + SELECT 1 + close, COUNT times
 */
#include <mysql.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *kSelectAll =
    "SELECT id, big, dbl, amount, name, dt, bin, nint FROM bench_rows";
static const char *kSelectOne =
    "SELECT id, big, dbl, amount, name, dt, bin, nint FROM bench_rows WHERE id = ?";
static const char *kInsert =
    "INSERT INTO bench_insert (id, big, dbl, name) VALUES (?, ?, ?, ?)";

static void fail(const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  /* The message comes from the server or the library: keep the JSON valid. */
  printf("{\"error\": \"");
  for (const char *p = msg; *p; ++p) {
    if (*p == '"' || *p == '\\') putchar('\\');
    putchar((unsigned char)*p < 32 ? ' ' : *p);
  }
  printf("\"}\n");
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static const char *env(const char *name) {
  const char *v = getenv(name);
  if (!v) fail("%s is not set", name);
  return v;
}

static MYSQL *open_conn(void) {
  MYSQL *m = mysql_init(NULL);
  if (!m) fail("mysql_init failed");
  if (!mysql_real_connect(m, env("MYSQL_TEST_HOST"), env("MYSQL_TEST_USER"),
                          env("MYSQL_TEST_PASSWORD"), env("MYSQL_TEST_DATABASE"),
                          (unsigned)atoi(env("MYSQL_TEST_PORT")), NULL, 0))
    fail("connect: %s", mysql_error(m));
  return m;
}

/* VmHWM (peak) or VmRSS of this process image. ru_maxrss would do for the
 * peak but Linux carries it over exec from the (larger) forking parent. */
static long memory_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t n = strlen(key);
  long kb = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      kb = atol(line + n + 1);
      break;
    }
  }
  fclose(f);
  return kb;
}

static long rss_before_kb;

static void report(double seconds, long long rows, long long check) {
  printf("{\"seconds\": %.6f, \"rows\": %lld, \"check\": %lld, \"peak_kb\": %ld, "
         "\"before_kb\": %ld}\n",
         seconds, rows, check, memory_kb("VmHWM"), rss_before_kb);
}

/* Reads every field's length so the bytes are touched as a driver would;
 * check = the NULLs of the nullable column. */
static void fetch(int use) {
  MYSQL *m = open_conn();
  rss_before_kb = memory_kb("VmRSS");
  double t0 = now();
  if (mysql_real_query(m, kSelectAll, (unsigned long)strlen(kSelectAll)))
    fail("query: %s", mysql_error(m));
  MYSQL_RES *res = use ? mysql_use_result(m) : mysql_store_result(m);
  if (!res) fail("result: %s", mysql_error(m));
  unsigned n = mysql_num_fields(res);
  long long rows = 0, nulls = 0;
  unsigned long long bytes = 0;
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(res))) {
    unsigned long *len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) bytes += len[i];
    if (!row[n - 1]) ++nulls;
    ++rows;
  }
  if (mysql_errno(m)) fail("fetch: %s", mysql_error(m));
  double t1 = now();
  if (bytes == 0) fail("no data read");
  report(t1 - t0, rows, nulls);
  mysql_free_result(res);
  mysql_close(m);
}

/* check = the rows in the table afterwards. */
static void insert(long long count) {
  MYSQL *m = open_conn();
  if (mysql_query(m, "TRUNCATE TABLE bench_insert")) fail("truncate: %s", mysql_error(m));
  if (mysql_autocommit(m, 0)) fail("autocommit: %s", mysql_error(m));
  int *id = malloc(sizeof(int) * count);
  long long *i64 = malloc(sizeof(long long) * count);
  double *dbl = malloc(sizeof(double) * count);
  char **name = malloc(sizeof(char *) * count);
  unsigned long *name_len = malloc(sizeof(unsigned long) * count);
  char *text = malloc(32 * count);
  if (!id || !i64 || !dbl || !name || !name_len || !text) fail("out of memory");
  /* The same values as bench.py's insert_rows(). */
  for (long long i = 0; i < count; ++i) {
    id[i] = (int)(i + 1);
    i64[i] = (i + 1) * 1000003LL;
    dbl[i] = (double)(i + 1) / 7.0;
    name[i] = text + 32 * i;
    name_len[i] = (unsigned long)snprintf(name[i], 32, "name-%lld", (i * 7919) % 100000);
  }

  double t0 = now();
  MYSQL_STMT *st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, kInsert, (unsigned long)strlen(kInsert)))
    fail("prepare: %s", mysql_error(m));
  unsigned int size = (unsigned int)count;
  if (mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size))
    fail("array size: %s", mysql_stmt_error(st));
  MYSQL_BIND b[4];
  memset(b, 0, sizeof b);
  b[0].buffer_type = MYSQL_TYPE_LONG;     b[0].buffer = id;
  b[1].buffer_type = MYSQL_TYPE_LONGLONG; b[1].buffer = i64;
  b[2].buffer_type = MYSQL_TYPE_DOUBLE;   b[2].buffer = dbl;
  b[3].buffer_type = MYSQL_TYPE_STRING;   b[3].buffer = name; b[3].length = name_len;
  if (mysql_stmt_bind_param(st, b)) fail("bind: %s", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) fail("execute: %s", mysql_stmt_error(st));
  if (mysql_commit(m)) fail("commit: %s", mysql_error(m));
  double t1 = now();
  mysql_stmt_close(st);

  long long rows = 0;
  if (mysql_query(m, "SELECT COUNT(*) FROM bench_insert")) fail("count: %s", mysql_error(m));
  MYSQL_RES *res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : NULL;
  if (!row || !row[0]) fail("count: no row");
  rows = atoll(row[0]);
  mysql_free_result(res);
  report(t1 - t0, count, rows);
  mysql_close(m);
}

/* Keys as bench.py's point_keys(): a 31-bit LCG over 1..table_rows.
 * check = the sum of the ids that came back. */
static void point(long long count, long long table_rows) {
  MYSQL *m = open_conn();
  long long *keys = malloc(sizeof(long long) * count);
  if (!keys) fail("out of memory");
  unsigned long long k = 12345;
  for (long long i = 0; i < count; ++i) {
    k = (k * 1103515245ULL + 12345ULL) & 0x7fffffffULL;
    keys[i] = (long long)(k % (unsigned long long)table_rows) + 1;
  }

  double t0 = now();
  MYSQL_STMT *st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, kSelectOne, (unsigned long)strlen(kSelectOne)))
    fail("prepare: %s", mysql_error(m));
  long long param = 0;
  MYSQL_BIND pb;
  memset(&pb, 0, sizeof pb);
  pb.buffer_type = MYSQL_TYPE_LONGLONG;
  pb.buffer = &param;
  if (mysql_stmt_bind_param(st, &pb)) fail("bind: %s", mysql_stmt_error(st));

  int id = 0, nint = 0;
  long long i64 = 0;
  double dbl = 0;
  char dec[32], name[80], bin[16];
  MYSQL_TIME dt;
  unsigned long len[8];
  my_bool isnull[8];
  MYSQL_BIND rb[8];
  memset(rb, 0, sizeof rb);
  rb[0].buffer_type = MYSQL_TYPE_LONG;       rb[0].buffer = &id;
  rb[1].buffer_type = MYSQL_TYPE_LONGLONG;   rb[1].buffer = &i64;
  rb[2].buffer_type = MYSQL_TYPE_DOUBLE;     rb[2].buffer = &dbl;
  rb[3].buffer_type = MYSQL_TYPE_STRING;     rb[3].buffer = dec;  rb[3].buffer_length = sizeof dec;
  rb[4].buffer_type = MYSQL_TYPE_STRING;     rb[4].buffer = name; rb[4].buffer_length = sizeof name;
  rb[5].buffer_type = MYSQL_TYPE_DATETIME;   rb[5].buffer = &dt;
  rb[6].buffer_type = MYSQL_TYPE_BLOB;       rb[6].buffer = bin;  rb[6].buffer_length = sizeof bin;
  rb[7].buffer_type = MYSQL_TYPE_LONG;       rb[7].buffer = &nint;
  for (int i = 0; i < 8; ++i) {
    rb[i].length = &len[i];
    rb[i].is_null = &isnull[i];
  }
  if (mysql_stmt_bind_result(st, rb)) fail("bind result: %s", mysql_stmt_error(st));

  long long found = 0, sum = 0;
  for (long long i = 0; i < count; ++i) {
    param = keys[i];
    if (mysql_stmt_execute(st)) fail("execute: %s", mysql_stmt_error(st));
    int rc;
    while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      ++found;
      sum += id;
    }
    if (rc != MYSQL_NO_DATA) fail("fetch: %s", mysql_stmt_error(st));
  }
  double t1 = now();
  mysql_stmt_close(st);
  report(t1 - t0, found, sum);
  mysql_close(m);
}

/* check = the number of SELECT 1 answers that read "1". */
static void connect_loop(long long count) {
  long long ones = 0;
  double t0 = now();
  for (long long i = 0; i < count; ++i) {
    MYSQL *m = open_conn();
    if (mysql_real_query(m, "SELECT 1", 8)) fail("query: %s", mysql_error(m));
    MYSQL_RES *res = mysql_store_result(m);
    if (!res) fail("result: %s", mysql_error(m));
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row && row[0] && strcmp(row[0], "1") == 0) ++ones;
    mysql_free_result(res);
    mysql_close(m);
  }
  double t1 = now();
  report(t1 - t0, count, ones);
}

static long long arg(int argc, char **argv, int i) {
  if (i >= argc) fail("missing argument %d", i);
  char *end;
  long long v = strtoll(argv[i], &end, 10);
  if (*end || v <= 0) fail("bad count: %s", argv[i]);
  return v;
}

int main(int argc, char **argv) {
  if (argc < 3) fail("usage: floor fetch-store|fetch-use|insert|point|connect COUNT [ROWS]");
  if (mysql_library_init(0, NULL, NULL)) fail("mysql_library_init failed");
  const char *w = argv[1];
  if (strcmp(w, "fetch-store") == 0) fetch(0);
  else if (strcmp(w, "fetch-use") == 0) fetch(1);
  else if (strcmp(w, "insert") == 0) insert(arg(argc, argv, 2));
  else if (strcmp(w, "point") == 0) point(arg(argc, argv, 2), arg(argc, argv, 3));
  else if (strcmp(w, "connect") == 0) connect_loop(arg(argc, argv, 2));
  else fail("unknown workload %s", w);
  mysql_library_end();
  return 0;
}
