/* Runs statement texts on the server as the MariaDB client library does,
   for the SQL generator tests. Usage: gen_oracle HOST PORT USER PASSWORD
   DATABASE ARG...
   "!TEXT" runs TEXT as a query: "ROW<TAB>col<TAB>col..." per row, else "OK".
   "=TEXT<TAB>p1<TAB>p2..." prepares TEXT, binds every p as a string
   parameter ("\N" binds NULL), executes it: its rows as "ROW" lines, or
   "EXEC<TAB>affected rows" when it returns none.
   A refusal prints "ERR<TAB>errno<TAB>message". */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_value(const char* v) {
  for (const char* c = v ? v : "NULL"; *c; ++c) putchar(*c == '\n' || *c == '\r' ? ' ' : *c);
}

static void run(MYSQL* db, const char* text) {
  if (mysql_query(db, text)) {
    printf("ERR\t%u\t%s\n", mysql_errno(db), mysql_error(db));
    return;
  }
  MYSQL_RES* res = mysql_store_result(db);
  if (!res) {
    printf("OK\n");
    return;
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(res))) {
    printf("ROW");
    for (unsigned k = 0; k < n; ++k) {
      printf("\t");
      print_value(row[k]);
    }
    printf("\n");
  }
  mysql_free_result(res);
}

/* The rows of an executed statement, every column as text (at most 255
   bytes each), like run() prints them. */
static void print_rows(MYSQL_STMT* stmt) {
  unsigned n = mysql_stmt_field_count(stmt);
  if (n > 64) n = 64;
  char values[64][256];
  unsigned long lengths[64];
  my_bool nulls[64];
  MYSQL_BIND bind[64];
  memset(bind, 0, sizeof bind);
  for (unsigned k = 0; k < n; ++k) {
    bind[k].buffer_type = MYSQL_TYPE_STRING;
    bind[k].buffer = values[k];
    bind[k].buffer_length = sizeof values[k] - 1;
    bind[k].length = &lengths[k];
    bind[k].is_null = &nulls[k];
  }
  if (mysql_stmt_bind_result(stmt, bind) || mysql_stmt_store_result(stmt)) {
    printf("ERR\t%u\t%s\n", mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    return;
  }
  int rc;
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    printf("ROW");
    for (unsigned k = 0; k < n; ++k) {
      unsigned long len = lengths[k] < sizeof values[k] - 1 ? lengths[k] : sizeof values[k] - 1;
      values[k][len] = 0;
      printf("\t");
      print_value(nulls[k] ? NULL : values[k]);
    }
    printf("\n");
  }
}

static void execute(MYSQL* db, char* arg) {
  char* fields[64];
  unsigned count = 0;
  for (char* p = arg; count < 64;) {
    fields[count++] = p;
    char* tab = strchr(p, '\t');
    if (!tab) break;
    *tab = 0;
    p = tab + 1;
  }
  unsigned nparams = count - 1;
  MYSQL_STMT* stmt = mysql_stmt_init(db);
  if (!stmt) {
    printf("ERR\t0\tout of memory\n");
    return;
  }
  if (mysql_stmt_prepare(stmt, fields[0], (unsigned long)strlen(fields[0]))) {
    printf("ERR\t%u\t%s\n", mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    return;
  }
  if (mysql_stmt_param_count(stmt) != nparams) {
    printf("ERR\t0\tthe statement has %lu parameters, %u given\n", mysql_stmt_param_count(stmt), nparams);
    mysql_stmt_close(stmt);
    return;
  }
  MYSQL_BIND bind[64];
  unsigned long lengths[64];
  my_bool nulls[64];
  memset(bind, 0, sizeof bind);
  for (unsigned i = 0; i < nparams; ++i) {
    const char* v = fields[i + 1];
    nulls[i] = strcmp(v, "\\N") == 0;
    lengths[i] = (unsigned long)strlen(v);
    bind[i].buffer_type = MYSQL_TYPE_STRING;
    bind[i].buffer = (void*)v;
    bind[i].buffer_length = lengths[i];
    bind[i].length = &lengths[i];
    bind[i].is_null = &nulls[i];
  }
  if ((nparams && mysql_stmt_bind_param(stmt, bind)) || mysql_stmt_execute(stmt)) {
    printf("ERR\t%u\t%s\n", mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  } else if (mysql_stmt_field_count(stmt) == 0) {
    printf("EXEC\t%llu\n", (unsigned long long)mysql_stmt_affected_rows(stmt));
  } else {
    print_rows(stmt);
  }
  mysql_stmt_close(stmt);
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s host port user password database [arg...]\n", argv[0]);
    return 2;
  }
  MYSQL* db = mysql_init(NULL);
  if (!db || !mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL, 0)) {
    fprintf(stderr, "connect: %s\n", db ? mysql_error(db) : "out of memory");
    return 1;
  }
  for (int i = 6; i < argc; ++i) {
    if (argv[i][0] == '!')
      run(db, argv[i] + 1);
    else if (argv[i][0] == '=')
      execute(db, argv[i] + 1);
    else
      printf("ERR\t0\tunknown argument\n");
    fflush(stdout);
  }
  mysql_close(db);
  mysql_library_end();
  return 0;
}
