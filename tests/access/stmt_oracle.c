/* Asks the server what it makes of statement texts, as the MariaDB client
   library sees them. Usage: stmt_oracle HOST PORT USER PASSWORD DATABASE ARG...
   An ARG starting with '!' is run as a query (the rest of it); every row of
   its result is printed as "ROW<TAB>col<TAB>col...", else "OK".
   Any other ARG is prepared: "PREP<TAB>params<TAB>fields", or
   "ERR<TAB>errno<TAB>message" when the server refuses it. */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int run(MYSQL* db, const char* text) {
  if (mysql_query(db, text)) {
    printf("ERR\t%u\t%s\n", mysql_errno(db), mysql_error(db));
    return 0;
  }
  MYSQL_RES* res = mysql_store_result(db);
  if (!res) {
    printf("OK\n");
    return 0;
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(res))) {
    printf("ROW");
    for (unsigned k = 0; k < n; ++k) {
      /* One line per row: line breaks inside values become spaces. */
      printf("\t");
      for (const char* c = row[k] ? row[k] : "NULL"; *c; ++c) putchar(*c == '\n' || *c == '\r' ? ' ' : *c);
    }
    printf("\n");
  }
  mysql_free_result(res);
  return 0;
}

static void prepare(MYSQL* db, const char* text) {
  MYSQL_STMT* stmt = mysql_stmt_init(db);
  if (!stmt) {
    printf("ERR\t0\tout of memory\n");
    return;
  }
  if (mysql_stmt_prepare(stmt, text, (unsigned long)strlen(text))) {
    printf("ERR\t%u\t%s\n", mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  } else {
    printf("PREP\t%lu\t%u\n", mysql_stmt_param_count(stmt), mysql_stmt_field_count(stmt));
  }
  mysql_stmt_close(stmt);
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s host port user password database [arg...]\n", argv[0]);
    return 2;
  }
  MYSQL* db = mysql_init(NULL);
  if (!db || !mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL,
                                 CLIENT_MULTI_STATEMENTS)) {
    fprintf(stderr, "connect: %s\n", db ? mysql_error(db) : "out of memory");
    return 1;
  }
  for (int i = 6; i < argc; ++i) {
    if (argv[i][0] == '!')
      run(db, argv[i] + 1);
    else
      prepare(db, argv[i]);
    fflush(stdout);
  }
  mysql_close(db);
  mysql_library_end();
  return 0;
}
