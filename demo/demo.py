"""The driver from Python: connect to the server named by MYSQL_TEST_*,
create a table, insert rows with named and positional parameters, read
them back and print them."""
import datetime
import decimal
import os

import mysql

env = os.environ
conn = mysql.connect(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]),
                     user=env["MYSQL_TEST_USER"], password=env["MYSQL_TEST_PASSWORD"],
                     database=env["MYSQL_TEST_DATABASE"])
print(conn)
cur = conn.cursor()
cur.execute("DROP TABLE IF EXISTS demo_people")
cur.execute("CREATE TABLE demo_people (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), "
            "born DATE, balance DECIMAL(12,2))")
cur.execute("INSERT INTO demo_people (name, born, balance) VALUES (:name, :born, :balance)",
            {"name": "Ada", "born": datetime.date(1815, 12, 10), "balance": decimal.Decimal("1843.10")})
print("inserted id", cur.lastrowid)
cur.executemany("INSERT INTO demo_people (name, born, balance) VALUES (:name, :born, :balance)",
                [("Alan", datetime.date(1912, 6, 23), decimal.Decimal("1936.00")),
                 ("Grace", datetime.date(1906, 12, 9), decimal.Decimal("1959.50"))])
print("inserted", cur.rowcount, "more rows")
# DECIMAL columns come as float unless a type cast asks for Decimal (214 is
# the DECIMAL type code): then balances read back exactly as written.
cur.addtypecast(214, decimal.Decimal)
cur.execute("SELECT id, name, born, balance FROM demo_people WHERE born < :before ORDER BY born",
            [datetime.date(2000, 1, 1)])
print("columns:", ", ".join(d[0] for d in cur.description))
for row in cur:
    print(row)
cur.execute("DROP TABLE demo_people")
conn.close()
