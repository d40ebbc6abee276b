// The all-types table that the record-set tests read through every API
// (direct protocol, client library, embedded server): one row of the
// smallest values, one of the largest, one of ordinary values with zero
// dates, and one of NULLs.
#pragma once

#include "mysql/MyClasses.h"

namespace zqtest {

// Tests run as parallel processes against one server: the filling session
// holds a named lock until it ends, so no other test drops the table while
// this one reads it.
inline void FillAllTypes(zq::TMySQLConnection& c) {
  c.ExecuteDirect("DO GET_LOCK('zq_rs_types', 300)");
  c.ExecuteDirect("SET SESSION sql_mode = ''");
  c.ExecuteDirect("DROP TABLE IF EXISTS rs_types");
  c.ExecuteDirect(
      "CREATE TABLE rs_types (id INT PRIMARY KEY, c_tiny TINYINT, c_bool TINYINT(1), c_usmall SMALLINT UNSIGNED, "
      "c_int INT, c_uint INT UNSIGNED, c_big BIGINT, c_ubig BIGINT UNSIGNED, c_double DOUBLE, "
      "c_dec DECIMAL(30,10), c_date DATE, c_dt DATETIME(6), c_dt0 DATETIME, c_ts TIMESTAMP NULL, c_time TIME(6), "
      "c_year YEAR, c_vc VARCHAR(20), c_char CHAR(5), c_bit BIT(9))");
  c.ExecuteDirect(
      "INSERT INTO rs_types VALUES (1, -128, 0, 0, -2147483648, 0, -9223372036854775808, 0, -2.25e-300, "
      "-12345678901234567890.0123456789, '1000-01-01', '1000-01-01 00:00:00.000001', '1970-01-01 00:00:00', "
      "'1970-01-02 00:00:00', '00:00:00', 1901, 'a', 'ab', b'0'), "
      "(2, 127, 1, 65535, 2147483647, 4294967295, 9223372036854775807, 18446744073709551615, "
      "1.7976931348623157e308, 12345678901234567890.0123456789, '9999-12-31', '9999-12-31 23:59:59.999999', "
      "'2024-02-29 12:34:56', '2038-01-19 03:14:07', '23:59:59.999999', 2155, 'abcdefghijklmnopqrst', 'abcde', "
      "b'100000001'), "
      "(3, 1, 2, 1, 1, 1, 1, 1, 0.1, 0.5, '2000-02-29', '0000-00-00 00:00:00', '0000-00-00 00:00:00', NULL, "
      "'12:34:56.5', 2000, 'x', 'x', b'1'), "
      "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '0000-00-00', NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL)");
}

}  // namespace zqtest
