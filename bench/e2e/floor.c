/* The C client library floor of the end-to-end benchmarks: the same
 * workloads as bench.py runs through the Python drivers, done straight on
 * libmariadb without building any Python object. It reads the server from
 * the MYSQL_TEST_* variables and prints one JSON line per run:
 *   {"seconds": S, "rows": N, "check": C, "peak_kb": K, "before_kb": B}
 * or {"error": "..."} with exit status 1. "check" is a workload-specific
 * number that bench.py compares with what the Python drivers saw, so a floor
 * that read the wrong rows cannot pass as fast.
 *
 *   floor fetch text|binary store|use TABLE ROWS
 *                            SELECT a whole table (rows, dates, ints, blobs):
 *                            text rows (mysql_real_query + fetch_row) or
 *                            binary rows (a prepared statement with result
 *                            buffers bound by column type), all stored in
 *                            the client first or streamed
 *   floor insert ROWS        one prepared INSERT executed over column arrays
 *   floor point COUNT ROWS   COUNT prepared point SELECTs by primary key
 *   floor point-alt COUNT ROWS  the same, every second one with another
 *                            statement (two prepared statements in turn)
 *   floor connect COUNT      connect + SELECT 1 + close, COUNT times
 */
#include <mysql.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The queries of bench.py's QUERIES, by table; each ends with the column
 * that the check reads. */
static const char *const kTables[][2] = {
    {"rows", "SELECT id, big, dbl, amount, name, dt, bin, nint FROM bench_rows"},
    {"dates", "SELECT id, d1, d2, dt, dt6, tm, nd FROM bench_dates"},
    {"ints", "SELECT id, a, nb FROM bench_ints"},
    {"blobs", "SELECT id, data FROM bench_blobs"},
};
static const char *kSelectOne =
    "SELECT id, big, dbl, amount, name, dt, bin, nint FROM bench_rows WHERE id = ?";
static const char *kSelectOther = "SELECT id, name, dt FROM bench_rows WHERE id = ?";
static const char *kInsert =
    "INSERT INTO bench_insert (id, big, dbl, name, day) VALUES (?, ?, ?, ?, ?)";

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

/* check: NULLs of the last column, or (blobs) its KiB. */
static long long check_of(int blobs, long long nulls, unsigned long long last_bytes) {
  return blobs ? (long long)(last_bytes / 1024) : nulls;
}

/* Text rows: every field's length is read so the bytes are touched as a
 * driver would. */
static void fetch_text(const char *query, int use, int blobs) {
  MYSQL *m = open_conn();
  rss_before_kb = memory_kb("VmRSS");
  double t0 = now();
  if (mysql_real_query(m, query, (unsigned long)strlen(query)))
    fail("query: %s", mysql_error(m));
  MYSQL_RES *res = use ? mysql_use_result(m) : mysql_store_result(m);
  if (!res) fail("result: %s", mysql_error(m));
  unsigned n = mysql_num_fields(res);
  long long rows = 0, nulls = 0;
  unsigned long long bytes = 0, last = 0;
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(res))) {
    unsigned long *len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) bytes += len[i];
    last += len[n - 1];
    if (!row[n - 1]) ++nulls;
    ++rows;
  }
  if (mysql_errno(m)) fail("fetch: %s", mysql_error(m));
  double t1 = now();
  if (bytes == 0) fail("no data read");
  report(t1 - t0, rows, check_of(blobs, nulls, last));
  mysql_free_result(res);
  mysql_close(m);
}

/* One bound result column of the binary floor: numbers into their C type,
 * dates and times into MYSQL_TIME, everything else into a byte buffer (a
 * value longer than it is read with mysql_stmt_fetch_column into a
 * growing one, as a C program reading BLOBs does). */
typedef struct {
  union {
    signed char i8;
    short i16;
    int i32;
    long long i64;
    float f32;
    double f64;
    MYSQL_TIME tm;
  } num;
  char *buf;
  unsigned long cap;
  unsigned long len;
  my_bool isnull;
  my_bool error;
} column_t;

static void bind_column(MYSQL_BIND *b, column_t *c, const MYSQL_FIELD *f, unsigned long cap) {
  memset(b, 0, sizeof *b);
  b->length = &c->len;
  b->is_null = &c->isnull;
  b->error = &c->error;
  switch (f->type) {
    case MYSQL_TYPE_TINY: b->buffer_type = f->type; b->buffer = &c->num.i8; break;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: b->buffer_type = MYSQL_TYPE_SHORT; b->buffer = &c->num.i16; break;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24: b->buffer_type = MYSQL_TYPE_LONG; b->buffer = &c->num.i32; break;
    case MYSQL_TYPE_LONGLONG: b->buffer_type = f->type; b->buffer = &c->num.i64; break;
    case MYSQL_TYPE_FLOAT: b->buffer_type = f->type; b->buffer = &c->num.f32; break;
    case MYSQL_TYPE_DOUBLE: b->buffer_type = f->type; b->buffer = &c->num.f64; break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: b->buffer_type = f->type; b->buffer = &c->num.tm; break;
    default:
      c->cap = cap ? cap : 1;
      c->buf = malloc(c->cap);
      if (!c->buf) fail("out of memory");
      b->buffer_type = MYSQL_TYPE_BLOB;
      b->buffer = c->buf;
      b->buffer_length = c->cap;
      break;
  }
}

/* Binary rows through a prepared statement. Stored results size the
 * buffers by the longest value (STMT_ATTR_UPDATE_MAX_LENGTH); streamed ones
 * start at 256 bytes and grow when a value is longer. */
static void fetch_binary(const char *query, int use, int blobs) {
  MYSQL *m = open_conn();
  rss_before_kb = memory_kb("VmRSS");
  double t0 = now();
  MYSQL_STMT *st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, query, (unsigned long)strlen(query)))
    fail("prepare: %s", mysql_error(m));
  my_bool on = 1;
  if (!use && mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &on))
    fail("attr: %s", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) fail("execute: %s", mysql_stmt_error(st));
  if (!use && mysql_stmt_store_result(st)) fail("store: %s", mysql_stmt_error(st));
  MYSQL_RES *meta = mysql_stmt_result_metadata(st);
  if (!meta) fail("metadata: %s", mysql_stmt_error(st));
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD *fields = mysql_fetch_fields(meta);
  MYSQL_BIND *b = calloc(n, sizeof *b);
  column_t *c = calloc(n, sizeof *c);
  if (!b || !c) fail("out of memory");
  for (unsigned i = 0; i < n; ++i) bind_column(&b[i], &c[i], &fields[i], use ? 256 : fields[i].max_length);
  if (mysql_stmt_bind_result(st, b)) fail("bind result: %s", mysql_stmt_error(st));
  long long rows = 0, nulls = 0;
  unsigned long long bytes = 0, last = 0;
  int rc;
  while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    for (unsigned i = 0; i < n; ++i) {
      if (c[i].isnull) continue;
      if (c[i].buf && c[i].len > c[i].cap) {
        free(c[i].buf);
        c[i].cap = c[i].len;
        c[i].buf = malloc(c[i].cap);
        if (!c[i].buf) fail("out of memory");
        b[i].buffer = c[i].buf;
        b[i].buffer_length = c[i].cap;
        if (mysql_stmt_fetch_column(st, &b[i], i, 0)) fail("fetch column: %s", mysql_stmt_error(st));
        if (mysql_stmt_bind_result(st, b)) fail("bind result: %s", mysql_stmt_error(st));
      }
      bytes += c[i].buf ? c[i].len : 1;
    }
    if (c[n - 1].isnull) ++nulls;
    else if (c[n - 1].buf) last += c[n - 1].len;
    ++rows;
  }
  if (rc != MYSQL_NO_DATA) fail("fetch: %s", mysql_stmt_error(st));
  double t1 = now();
  if (bytes == 0) fail("no data read");
  report(t1 - t0, rows, check_of(blobs, nulls, last));
  for (unsigned i = 0; i < n; ++i) free(c[i].buf);
  free(b);
  free(c);
  mysql_free_result(meta);
  mysql_stmt_close(st);
  mysql_close(m);
}

static void fetch(const char *form, const char *how, const char *table) {
  const char *query = NULL;
  for (size_t i = 0; i < sizeof kTables / sizeof kTables[0]; ++i)
    if (strcmp(kTables[i][0], table) == 0) query = kTables[i][1];
  if (!query) fail("unknown table %s", table);
  int use = strcmp(how, "use") == 0;
  if (!use && strcmp(how, "store") != 0) fail("store or use, not %s", how);
  int blobs = strcmp(table, "blobs") == 0;
  if (strcmp(form, "text") == 0) fetch_text(query, use, blobs);
  else if (strcmp(form, "binary") == 0) fetch_binary(query, use, blobs);
  else fail("text or binary, not %s", form);
}

/* Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar). */
static void civil_from_days(long long z, unsigned *y, unsigned *m, unsigned *d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = (unsigned)(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (unsigned)(yy + (*m <= 2));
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
  /* Dates go column-wise as an array of pointers, as strings do. */
  MYSQL_TIME *days = calloc(count, sizeof(MYSQL_TIME));
  MYSQL_TIME **day = malloc(sizeof(MYSQL_TIME *) * count);
  if (!id || !i64 || !dbl || !name || !name_len || !text || !days || !day) fail("out of memory");
  /* The same values as bench.py's insert_rows(). */
  for (long long i = 0; i < count; ++i) {
    id[i] = (int)(i + 1);
    i64[i] = (i + 1) * 1000003LL;
    dbl[i] = (double)(i + 1) / 7.0;
    name[i] = text + 32 * i;
    name_len[i] = (unsigned long)snprintf(name[i], 32, "name-%lld", (i * 7919) % 100000);
    /* 2020-01-01 (day 18262 after 1970-01-01) plus i mod 3650 days */
    day[i] = &days[i];
    civil_from_days(18262 + i % 3650, &days[i].year, &days[i].month, &days[i].day);
    days[i].time_type = MYSQL_TIMESTAMP_DATE;
  }

  double t0 = now();
  MYSQL_STMT *st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, kInsert, (unsigned long)strlen(kInsert)))
    fail("prepare: %s", mysql_error(m));
  unsigned int size = (unsigned int)count;
  if (mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size))
    fail("array size: %s", mysql_stmt_error(st));
  MYSQL_BIND b[5];
  memset(b, 0, sizeof b);
  b[0].buffer_type = MYSQL_TYPE_LONG;     b[0].buffer = id;
  b[1].buffer_type = MYSQL_TYPE_LONGLONG; b[1].buffer = i64;
  b[2].buffer_type = MYSQL_TYPE_DOUBLE;   b[2].buffer = dbl;
  b[3].buffer_type = MYSQL_TYPE_STRING;   b[3].buffer = name; b[3].length = name_len;
  b[4].buffer_type = MYSQL_TYPE_DATE;     b[4].buffer = day;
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
 * check = the sum of the ids that came back. With `alternate` every second
 * SELECT runs a second prepared statement that reads three columns. */
static void point(long long count, long long table_rows, int alternate) {
  MYSQL *m = open_conn();
  long long *keys = malloc(sizeof(long long) * count);
  if (!keys) fail("out of memory");
  unsigned long long k = 12345;
  for (long long i = 0; i < count; ++i) {
    k = (k * 1103515245ULL + 12345ULL) & 0x7fffffffULL;
    keys[i] = (long long)(k % (unsigned long long)table_rows) + 1;
  }

  double t0 = now();
  long long param = 0;
  MYSQL_BIND pb;
  memset(&pb, 0, sizeof pb);
  pb.buffer_type = MYSQL_TYPE_LONGLONG;
  pb.buffer = &param;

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
  /* The second statement reads id, name, dt into the same buffers. */
  MYSQL_BIND ob[3] = {rb[0], rb[4], rb[5]};

  MYSQL_STMT *st[2] = {NULL, NULL};
  const char *texts[2] = {kSelectOne, kSelectOther};
  for (int s = 0; s < 1 + alternate; ++s) {
    st[s] = mysql_stmt_init(m);
    if (!st[s] || mysql_stmt_prepare(st[s], texts[s], (unsigned long)strlen(texts[s])))
      fail("prepare: %s", mysql_error(m));
    if (mysql_stmt_bind_param(st[s], &pb)) fail("bind: %s", mysql_stmt_error(st[s]));
    if (mysql_stmt_bind_result(st[s], s ? ob : rb)) fail("bind result: %s", mysql_stmt_error(st[s]));
  }

  long long found = 0, sum = 0;
  for (long long i = 0; i < count; ++i) {
    MYSQL_STMT *s = st[alternate ? (i & 1) : 0];
    param = keys[i];
    if (mysql_stmt_execute(s)) fail("execute: %s", mysql_stmt_error(s));
    int rc;
    while ((rc = mysql_stmt_fetch(s)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      ++found;
      sum += id;
    }
    if (rc != MYSQL_NO_DATA) fail("fetch: %s", mysql_stmt_error(s));
  }
  double t1 = now();
  for (int s = 0; s < 1 + alternate; ++s) mysql_stmt_close(st[s]);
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
  if (argc < 3) fail("usage: floor fetch|insert|point|point-alt|connect ...");
  if (mysql_library_init(0, NULL, NULL)) fail("mysql_library_init failed");
  const char *w = argv[1];
  if (strcmp(w, "fetch") == 0 && argc >= 6) fetch(argv[2], argv[3], argv[4]);
  else if (strcmp(w, "fetch") == 0) fail("usage: floor fetch text|binary store|use TABLE ROWS");
  else if (strcmp(w, "insert") == 0) insert(arg(argc, argv, 2));
  else if (strcmp(w, "point") == 0) point(arg(argc, argv, 2), arg(argc, argv, 3), 0);
  else if (strcmp(w, "point-alt") == 0) point(arg(argc, argv, 2), arg(argc, argv, 3), 1);
  else if (strcmp(w, "connect") == 0) connect_loop(arg(argc, argv, 2));
  else fail("unknown workload %s", w);
  mysql_library_end();
  return 0;
}
