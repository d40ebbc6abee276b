// The module's help texts: docstrings of the module, its functions, its
// types and their attributes, and of the exception classes. Every line but
// the last ends with "\r\n"; the texts are part of the module's interface
// and are kept verbatim.
#include "python/Python_Texts.h"

namespace zq {

// binary.value
const char* const kBinaryValue =
    "Description of the `binary.value` member is not available yet.";

// class.binary
const char* const kClassBinary =
    "This type object describes an object that holds binary data. By default, this\r\n"
    "type object is used to fetch BLOB-based columns from the cursor. You can also\r\n"
    "create a `binary` object using the `Binary()` constructor.\r\n"
    "\r\n"
    "ATTRIBUTES\r\n"
    "\r\n"
    "    `value`\r\n"
    "        A value of type `bytes` that represents binary data. This\r\n"
    "        is a read/write attribute that accepts values of type `str`, `bytes`,\r\n"
    "        `bytearray`, `array.array`, and `binary`.";

// class.connection
const char* const kClassConnection =
    "The `connection` class encapsulates a database session. It provides methods\r\n"
    "for creating cursors, type casting, and transaction handling. Connections\r\n"
    "are created using the `connect()` module method.";

// class.connection_pool
const char* const kClassConnectionPool =
    "Description of the `connection_pool` class is not available yet.";

// class.cursor
const char* const kClassCursor =
    "The `cursor` class represents a database cursor, which is used to manage\r\n"
    "the context of fetch operations. This class provides methods for executing SQL\r\n"
    "statements and operating rowsets. Cursors are created using the `cursor()`\r\n"
    "connection method.";

// class.dbtype
const char* const kClassDbtype =
    "Type objects are used to establish type correspondence\r\n"
    "between the database types and Python types.\r\n"
    "You can use these type objects as arguments for\r\n"
    "the `addtypecast()` cursor method to define a data type cast rule\r\n"
    "to be used when fetching data from the cursor.\r\n"
    "Also, they can be used to determine the exact Python types\r\n"
    "of the result columns returned by the `execute*()` cursor methods.\r\n"
    "\r\n"
    "STRING\r\n"
    "\r\n"
    "    This type object describes columns in a database that are string-based.\r\n"
    "\r\n"
    "BINARY\r\n"
    "\r\n"
    "    This type object describes binary columns in a database.\r\n"
    "\r\n"
    "NUMBER\r\n"
    "\r\n"
    "    This type object describes numeric columns in a database.\r\n"
    "\r\n"
    "DATETIME\r\n"
    "\r\n"
    "    This type object describes date/time columns in a database.\r\n"
    "\r\n"
    "ROWID\r\n"
    "\r\n"
    "    This type object describes the `row ID` column in a database.";

// class.description
const char* const kClassDescription =
    "Describes a column in a rowset returned by the cursor.";

// description.display_size
const char* const kDescriptionDisplaySize =
    "The actual length of the column in characters for a character column,\r\n"
    "`None` otherwise.";

// description.internal_size
const char* const kDescriptionInternalSize =
    "The size in bytes used by the connector to store the column data.";

// description.name
const char* const kDescriptionName =
    "The name of the column in the rowset.";

// description.null_ok
const char* const kDescriptionNullOk =
    "`Py_True` if the corresponding database column accepts `NULL` values,\r\n"
    "`Py_False` otherwise.";

// description.precision
const char* const kDescriptionPrecision =
    "The total number of significant digits for a numeric column,\r\n"
    "`None` otherwise.";

// description.scale
const char* const kDescriptionScale =
    "The number of digits in the fractional part for a numeric column,\r\n"
    "`None` otherwise.";

// description.type_code
const char* const kDescriptionTypeCode =
    "The database type code.";

// exc.DataError
const char* const kExcDataError =
    "This exception is raised for errors caused by issues with the processed data\r\n"
    "like division by zero, numeric value out of range, etc. The `DataError`\r\n"
    "exception is a subclass of `DatabaseError`.";

// exc.DatabaseError
const char* const kExcDatabaseError =
    "This exception is raised for errors that are related to the database.\r\n"
    "The `DatabaseError` exception is a subclass of `Error`.";

// exc.Error
const char* const kExcError =
    "This exception is the base class of all error exceptions. You can use\r\n"
    "it to catch all errors with a single `except` statement. The `Error` exception\r\n"
    "is a subclass of the Python `Exception` class.";

// exc.IntegrityError
const char* const kExcIntegrityError =
    "This exception raised when the relational integrity of the database\r\n"
    "is affected, for example, a foreign key check fails. The `IntegrityError`\r\n"
    "exception is a subclass of `DatabaseError`.";

// exc.InterfaceError
const char* const kExcInterfaceError =
    "This exception is raised for errors that are related to the database interface\r\n"
    "rather than the database itself. The `InterfaceError` exception is a subclass\r\n"
    "of `Error`.";

// exc.InternalError
const char* const kExcInternalError =
    "This exception is raised when the database encounters an internal error,\r\n"
    "for example, the cursor isn't valid anymore, the transaction is out of sync,\r\n"
    "etc. The `InternalError` exception is a subclass of `DatabaseError`.";

// exc.NotSupportedError
const char* const kExcNotSupportedError =
    "This exception is raised when a method or database API isn't supported\r\n"
    "by the database, for example, requesting a `rollback()` on a connection\r\n"
    "that doesn't support transactions or has transactions turned off.\r\n"
    "The `NotSupportedError` exception is a subclass of `DatabaseError`.";

// exc.OperationalError
const char* const kExcOperationalError =
    "This exception is raised for errors that are related to the database operation\r\n"
    "and not necessarily under the control of the developer, for example,\r\n"
    "an unexpected disconnect occurs, the data source name isn't found,\r\n"
    "a transaction couldn't be processed, a memory allocation error occurred\r\n"
    "during processing, etc. The OperationalError exception is a subclass\r\n"
    "of `DatabaseError`.";

// exc.ProgrammingError
const char* const kExcProgrammingError =
    "This exception is raised for programming errors, for example, table not found\r\n"
    "or already exists, syntax error in the SQL statement, wrong number\r\n"
    "of parameters specified, etc. The `ProgrammingError` exception is a subclass\r\n"
    "of `DatabaseError`.";

// exc.Warning
const char* const kExcWarning =
    "This exception is raised for important warnings like data truncations while\r\n"
    "inserting, etc. The `Warning` exception is a subclass of the Python\r\n"
    "`Exception` class.";

// func.Binary
const char* const kFuncBinary =
    "Creates an object that holds binary data.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    Binary(value)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `value`\r\n"
    "        A value of type `str`, `bytes`, `bytearray`, `array.array`, or\r\n"
    "        a `binary` object.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `binary` object.";

// func.Date
const char* const kFuncDate =
    "Creates an object that holds a date value.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    Date(year, month, day)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `year`\r\n"
    "    `month`\r\n"
    "    `day`\r\n"
    "        Values of type `int` that specify the year, month, and day.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.date` object.";

// func.DateFromTicks
const char* const kFuncDateFromTicks =
    "Creates an object that holds a date value from the given ticks value\r\n"
    "(the number of seconds since the Unix epoch). For more information, see\r\n"
    "the `time` module in the standard Python documentation.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    DateFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        A value of type `float` that specifies number of seconds since\r\n"
    "        the Unix epoch.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.date` object.";

// func.Time
const char* const kFuncTime =
    "Creates an object that holds a time value.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    Time(hour, minute, second[, timezone])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `hour`\r\n"
    "    `minute`\r\n"
    "        Values of type `int` that specify hours and minutes.\r\n"
    "    `second`\r\n"
    "        An `int` value that specifies seconds or a `float` value\r\n"
    "        that specifies seconds and microseconds.\r\n"
    "    `timezone`\r\n"
    "        (Optional) A value of type `datetime.tzinfo` that specifies\r\n"
    "        a timezone. The value can be `None`.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.time` object.";

// func.TimeFromTicks
const char* const kFuncTimeFromTicks =
    "Creates an object that holds a time value from the given ticks value (number\r\n"
    "of seconds since the Unix epoch). For more information, see the `time` module\r\n"
    "in the standard Python documentation.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    TimeFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        A value of type `float` that specifies number of seconds since\r\n"
    "        the Unix epoch.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.time` object.";

// func.Timestamp
const char* const kFuncTimestamp =
    "Creates an object that holds a timestamp value.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    Timestamp(year, month, day[, hour[, minute[, second[, timezone]]]])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `year`\r\n"
    "    `month`\r\n"
    "    `day`\r\n"
    "        Values of type `int` that specify the year, month, and day.\r\n"
    "    `hour`\r\n"
    "    `minute`\r\n"
    "        (Optional) Values of type `int` that specify hours and minutes.\r\n"
    "    `second`\r\n"
    "        (Optional) An `int` value that specifies seconds or a `float` value\r\n"
    "        that specifies seconds and microseconds.\r\n"
    "    `timezone`\r\n"
    "        (Optional) A value of type `datetime.tzinfo` that specifies\r\n"
    "        a timezone. The value can be `None`.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.datetime` object.";

// func.TimestampFromTicks
const char* const kFuncTimestampFromTicks =
    "Creates an object that holds a timestamp value from the given ticks value\r\n"
    "(number of seconds since the Unix epoch). For more information, see the `time`\r\n"
    "module in the standard Python documentation.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    TimestampFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        A value of type `float` that specifies number of seconds since\r\n"
    "        the Unix epoch.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `datetime.datetime` object.";

// func.addtypecast
const char* const kFuncAddtypecast =
    "Defines a data type cast rule to use when fetching data from the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    addtypecast(database type|module type object|column name|description|dictionary[, Python type])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `database type`\r\n"
    "        An `int` value that specifies the database data type code. You can\r\n"
    "        also pass multiple data type codes in a `tuple` or `list`.\r\n"
    "    `module type object`\r\n"
    "        A `module type object` that specifies the family of the database data\r\n"
    "        types.\r\n"
    "    `column name`\r\n"
    "        A string literal that specifies the name of the database column. You\r\n"
    "        can also pass multiple string literals in a `tuple` or `list`.\r\n"
    "    `description`\r\n"
    "        A `description` object that describes the column in a rowset. You can\r\n"
    "        also pass multiple objects in a `tuple` or `list`.\r\n"
    "    `dictionary`\r\n"
    "        A `dictionary` of pairs `column name:Python type` that specifies\r\n"
    "        individual cast rules for a set of columns. The method argument\r\n"
    "        `Python type` can be omitted.\r\n"
    "    `Python type`\r\n"
    "        A Python type object that specifies the target type to which to cast\r\n"
    "        the database type, or an `int` value which means that the column will\r\n"
    "        be of type `str` and defines its maximum length.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The cast rule affects all cursors created within the connection. To define\r\n"
    "    a cast rule for a particular cursor, use the `addtypecast()` cursor\r\n"
    "    method. The type code of a database column can be obtained from\r\n"
    "    the `type_code` attribute of the corresponding element\r\n"
    "    of the `description` cursor attribute.";

// func.autocommit
const char* const kFuncAutocommit =
    "Description of the `autocommit` connection member is not available yet.";

// func.cleartypecast
const char* const kFuncCleartypecast =
    "Removes all data type cast rules defined for the connection.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    cleartypecast()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    This method doesn't remove cast rules defined for a particular cursor\r\n"
    "    using the `addtypecast()` cursor method.";

// func.close
const char* const kFuncClose =
    "Closes the connection.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    close()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The connection becomes unusable after calling this method.\r\n"
    "    The `InterfaceError` exception is raised if any operation is attempted\r\n"
    "    with the connection. The same applies to all cursor objects trying to use\r\n"
    "    the connection. Closing a connection prior to committing changes causes\r\n"
    "    an implicit rollback.";

// func.commit
const char* const kFuncCommit =
    "Commits any pending transaction to the database.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    commit()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.";

// func.connect
const char* const kFuncConnect =
    "Creates a new connection to the database.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    connect(connection string|connection parameters)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `connection string`\r\n"
    "        A string literal of form `\"parameter=value;parameter=value\"`\r\n"
    "    `connection parameters`\r\n"
    "        A sequence of named parameters\r\n"
    "\r\n"
    "CONNECTION PARAMETERS\r\n"
    "\r\n"
    "    `Server`\r\n"
    "        The server name or IP address\r\n"
    "    `Port`\r\n"
    "        The port number. The default value is `3306`.\r\n"
    "    `UserId`\r\n"
    "        The name of the database user\r\n"
    "    `Password`\r\n"
    "        The password of the database user\r\n"
    "    `Database`\r\n"
    "        The name of the database\r\n"
    "    `PoolId`\r\n"
    "        The ID of a connection pool that will be used for a particular\r\n"
    "        connection\r\n"
    "    `DisablePooling`\r\n"
    "        Disables connection pooling for a particular connection. The possible\r\n"
    "        values are `True` and `False`. The default value is `False`.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `connection` object.";

// func.connectstring
const char* const kFuncConnectstring =
    "A read-only attribute that returns a string literal of the form\r\n"
    "`\"parameter=value;parameter=value\"` that contains the parameters\r\n"
    "for the current connection.";

// func.cursor
const char* const kFuncCursor =
    "Creates a new cursor object, which is used to manage the context of fetch\r\n"
    "operations.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    cursor()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a `cursor` object.";

// func.rollback
const char* const kFuncRollback =
    "Causes the database to roll back any pending transaction.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    rollback()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    Closing a connection without first committing changes causes an implicit\r\n"
    "    rollback.";

// module.description
const char* const kModuleDescription =
    "Ambrel for MySQL is a connectivity solution for accessing MySQL and MariaDB\r\n"
    "databases from Python applications. It implements the Python DB API 2.0\r\n"
    "specification. It is built from source and installed with pip or CMake.\r\n"
    "\r\n"
    "Direct connection\r\n"
    "\r\n"
    "    The connector speaks the MySQL client/server protocol itself, over TCP/IP\r\n"
    "    (directly or through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy) or the\r\n"
    "    server's local socket, without the database client library.\r\n"
    "\r\n"
    "Secure communication\r\n"
    "\r\n"
    "    The connection can run over TLS (the connector's own TLS 1.2 and 1.3,\r\n"
    "    started in-band as MySQL does, with the server's certificate checked\r\n"
    "    against the given CA), through an SSH tunnel (password, keyboard-\r\n"
    "    interactive or public-key login, the server's host key checked), and\r\n"
    "    through an HTTP tunnel script on a web server (http or https). A\r\n"
    "    connection that asks for TLS is never opened in the clear.";

}  // namespace zq
