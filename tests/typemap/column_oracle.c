/* Prints the column definitions the server sends for a query, as the
   MariaDB client library reads them: one line per column,
   "name<TAB>type<TAB>length<TAB>flags<TAB>charsetnr<TAB>decimals".
   Usage: column_oracle HOST PORT USER PASSWORD DATABASE STATEMENT... QUERY
   (every argument after DATABASE but the last is run first as a statement). */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s host port user password database [statement...] query\n", argv[0]);
    return 2;
  }
  MYSQL* db = mysql_init(NULL);
  if (!db || !mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL, 0)) {
    fprintf(stderr, "connect: %s\n", db ? mysql_error(db) : "out of memory");
    return 1;
  }
  for (int i = 6; i < argc; ++i) {
    if (mysql_query(db, argv[i])) {
      fprintf(stderr, "query \"%s\": %s\n", argv[i], mysql_error(db));
      mysql_close(db);
      return 1;
    }
    MYSQL_RES* res = mysql_store_result(db);
    if (i == argc - 1) {
      if (!res) {
        fprintf(stderr, "no result: %s\n", mysql_error(db));
        mysql_close(db);
        return 1;
      }
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* f = mysql_fetch_fields(res);
      for (unsigned k = 0; k < n; ++k)
        printf("%s\t%u\t%lu\t%u\t%u\t%u\n", f[k].name, (unsigned)f[k].type, (unsigned long)f[k].length,
               f[k].flags, f[k].charsetnr, f[k].decimals);
    }
    if (res) mysql_free_result(res);
  }
  mysql_close(db);
  mysql_library_end();
  return 0;
}
