// The `cursor` type: statements run through one record set of the data
// connection, rows handed out as tuples, lists or dicts of Python values.
//
// Invariants: a cursor is registered in its connection's cursor list from
// initialisation until it is closed; the list keeps no reference, so a
// cursor nobody refers to is freed and closes (its server statement with
// it). The native `Connection` pointer is valid exactly while registered
// (the connection closes its cursors before it goes). The Python object
// reaches its connection object only through a weak reference. Every entry
// point holds the connection's lock (see Python_Connection.h) and the
// interpreter lock, which it lets go only around work on the data
// connection that touches no Python object; no native exception leaves it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/Python_Classify.h"
#include "python/Python_Types.h"
#include "support/ZqTypes.h"

namespace zq {

class TZqRecordSet;
class TFieldDesc;
class TPythonConnection;
class TPythonSequence;
class TPythonFieldConverter;
class TPythonModule;
struct TItemHeader;

// A procedure call's failure met after the call returned, where the rest
// of its answer was read (the cursor's next statement, its close): the
// server's code, its text behind words that say it is the call's.
class ECallFailure : public EZqError {
 public:
  using EZqError::EZqError;
  const char* ClassName() const noexcept override { return "ECallFailure"; }
};

// Instance layout of cursor objects.
struct TPyCursorRec {
  PyObject_HEAD
  PyObject* Description;  // the `description` member: None or a tuple
  TPythonObject* NativeObject;
  PyObject* ConnectionRef;  // weak reference to the connection object
  int ArraySize;
  char Closed;
};

enum class TPythonCursorState : uint8_t {
  psNew,
  psPrepared,
  psParamsSet,
  psExecuted,
  psFetching,
  psFetched,
  psClosing,
  psClosed,
};

const char* CursorStateName(TPythonCursorState state);

enum class TPythonCursorCheck : uint8_t { ckAny = 1, ckExecute = 3, ckFetch = 4, ckClose = 7 };

enum class TPythonFetchKind : uint8_t { fkOne, fkMany, fkAll };

class TPythonCursor : public TPythonDbObject {
 public:
  TPythonCursor();
  ~TPythonCursor() override;

  void AddTypeCast(int dbType, int dataType, int size) override;
  void AddColumnTypeCast(const std::string& columnName, int dataType, int size) override;
  void ClearTypeCast() override;

  virtual std::unique_ptr<TZqRecordSet> CreateRecordSet();
  virtual void SetupRecordSet(TZqRecordSet& recordSet);
  // The last insert id of the statement just run, or -1 when it made none.
  virtual int64_t ReadLastRowId();
  virtual bool SupportsObjectRows() const { return false; }

  void BindToConnection(TPythonConnection* connection, const std::string& name);
  // Answers whether the call may go on; otherwise the Python error is set.
  bool CheckState(TPythonCursorCheck kind);
  bool ReturnsRows();
  int32_t GetRowNumber() const;
  int32_t GetRowCount();
  int SetRowType(const std::string& name);

  // After a failed statement that started the transaction: rolls it back,
  // keeping the statement's error set.
  void RollbackFailedStatement();
  // The cursor (new reference), or null with the Python error set.
  PyObject* ExecuteSQL(std::string_view text, PyObject* parameters, bool many);
  // Calls a stored procedure or function: the tuple of its parameter
  // values after the call (output values in place), None when it has no
  // parameters; null with the Python error set.
  PyObject* CallProc(const std::string& name, PyObject* parameters);
  // A new list of rows (fkMany, fkAll) or one row / None (fkOne); null with
  // the Python error set.
  PyObject* FetchRows(TPythonFetchKind kind, int32_t count);
  bool Scroll(int32_t value, bool absolute);
  void Close();
  // Reads the rest of a callproc's answer (the rows fetched staying), so
  // that the connection can end its transaction; the call's failure there
  // raises ECallFailure.
  void FinishCallAnswer();
  bool CallAnswerOpen() const { return callAnswerOpen_; }

  PyObject* DescriptionTuple() const { return description_; }
  PyObject* InputSizes() const { return inputSizes_; }
  void SetInputSizes(PyObject* sizes);  // takes a reference; null clears
  // The Python objects the native side holds, for the garbage collector.
  int Traverse(visitproc visit, void* arg);
  void ClearReferences();

  TPythonConnection* Connection = nullptr;
  std::string Name;
  TPythonCursorState State = TPythonCursorState::psNew;
  // The statement text last set: the command's own (one copy of a long
  // text), empty before any.
  const std::string& SQL();
  int32_t FieldCount = 0;
  int32_t RowCount = -1;
  bool RowCountKnown = false;
  int32_t RowNumber = 0;
  int64_t LastRowId = -1;
  uint8_t RowType = 0;
  std::unique_ptr<TZqRecordSet> RecordSet;

 private:
  void SetSQL(std::string_view text, bool many = false);
  // Closes and unprepares whatever ran before, then prepares text (for
  // executemany, refused first where it holds several statements).
  void PrepareAfresh(std::string_view text, bool many = false);
  // Drops the description and the visible fields it was built from.
  void ForgetDescription();
  // Whether the statement prepared for the last execute serves this text.
  bool CanReuseStatement(std::string_view text);
  // The same text, its markers found in a mode the session has left since.
  bool ScanOutdated();
  // Notes the type-cast rules the field descriptors were made with.
  void SnapshotCastRules();
  bool CastRulesChanged();
  void ExecuteParamSets(PyObject* parameters, bool many);
  // Between two parameter sets of a call: when a signal handler raises,
  // records the sets' affected rows, notes on its error how many of the
  // call's sets were applied, and throws EPythonError.
  void StopIfSignalled(int32_t applied, int32_t total, int64_t affected);
  // Notes on an interrupt's error how many of the call's sets had run, and
  // how many were on the server when it came (their outcome unknown).
  void NoteInterruptedRows(int32_t applied, int32_t total, int32_t running);
  // The note of an interrupted batch: how many sets had run (and with
  // `running`, how many were on the server), and whether they stay.
  std::string BatchInterruptNote(int32_t applied, int32_t total, int32_t running) const;
  // Inside a handler of a batch's failure: rethrows it, and when it is the
  // link lost with sets on the server, with words on how many had been
  // applied (those rowcount counts) and how many more may have run.
  [[noreturn]] void RethrowBatchFailure(int32_t applied, int32_t total, int32_t running) const;
  void BuildDescription();
  void FillDescription(const TFieldDesc& field, PyObject* object);
  // One row of the current record, or null with the Python error set.
  PyObject* BuildRow(const TPythonFieldConverter& converter, uint8_t* record);
  void FreeRecBuf();
  PyObject* CallProcResult(PyObject* parameters);
  // Runs work on the data connection with the interpreter lock released;
  // a description the record set's rebuilt fields made stale meanwhile is
  // dropped once the lock is back.
  template <class F>
  decltype(auto) Unlocked(F&& work);
  void DropStaleDescription();

  // The visible fields of the current result with their database types,
  // in row order (made with the description).
  struct TVisibleField {
    TFieldDesc* Field;
    uint16_t DBType;
    // A type cast to another kind than the stored value's: the kind, made
    // from the stored value the way Python converts it, and for text the
    // cast's maximum length (-1: any).
    TPythonType CastKind;
    int32_t CastLength;
    // The value was made another date kind than the column's as it was
    // read, one Python has no conversion to (a TIME as a date): refused.
    bool CastRefused;
    // How a row's value is read, settled once per result (PlanField).
    enum TRoute : uint8_t {
      rtGeneral,  // through the data source, like any field
      rtDirect,   // straight from the record: null byte and value at fixed
                  // offsets, the Python kind known
      rtBlob,     // a BLOB handed out (HandOutBlob)
      rtCast,     // a cast (CastFieldValue)
    };
    TRoute Route = rtGeneral;
    // The direct route's Python constructor for the commonest forms (dkAny:
    // the converter's general switch).
    enum TDirect : uint8_t {
      dkAny, dkInt8, dkInt16, dkInt32, dkInt64, dkUInt8, dkUInt16, dkUInt32, dkUInt64,
      dkDouble, dkText, dkHeapText, dkBytes, dkHeapBytes, dkTimeStamp,
    };
    TDirect Direct = dkAny;
    TPythonType Kind = TPythonType::ptUnknown;
    int8_t DateKind = -1;  // a date kind of the record's date-time form
    bool HasLen = false;
    int32_t NullAt = 0;
    int32_t DataAt = 0;
    int32_t LenAt = 0;
  };
  // Settles how v's values are read (its Route and what the direct route
  // needs).
  void PlanField(const TPythonModule& module, TVisibleField& v) const;
  // A directly read field's value, or null with the Python error set.
  PyObject* DirectValue(const TPythonFieldConverter& converter, const TVisibleField& v, const uint8_t* record) const;
  // Every visible field takes a direct form that makes objects the cyclic
  // collector does not track (so a row tuple of them is left untracked).
  bool atomicRows_ = false;
  // A cast field's value, or null with DataError raised when Python cannot
  // convert it.
  PyObject* CastFieldValue(const TPythonFieldConverter& converter, const TVisibleField& v, uint8_t* record);
  // A BLOB field's value as bytes or binary. A binary takes over the
  // BLOB's memory (no copy); bytes are copied and the BLOB's own memory is
  // freed: either way a large value lives once. A later read of the row
  // (scroll) shares what the first one made. Null with the Python error
  // set.
  PyObject* HandOutBlob(const TPythonFieldConverter& converter, const TVisibleField& v, uint8_t* record);
  // Drops the kept bytes; before the rows they came from go.
  void ForgetHandedBlobs();
  struct THandedBlob {
    PyObject* Bytes;  // owned: bytes, or (Binary) what a binary holds
    bool Binary;      // handed out as a binary object
  };
  std::unordered_map<const void*, THandedBlob> handedBlobs_;
  std::vector<TVisibleField> visible_;
  PyObject* description_ = nullptr;  // tuple, owned
  PyObject* inputSizes_ = nullptr;   // owned
  // The run size the last batch run on the main thread settled on, and its
  // text: a batch of the same text starts with runs of that size, when it
  // is more than the usual first run.
  std::string batchRunText_;
  int32_t batchRunSize_ = 0;
  uint8_t* recBuf_ = nullptr;
  bool procCall_ = false;  // the statement is a routine call
  bool procRows_ = false;  // ... and it gave a result set
  // A callproc returned and the rest of its answer (results after the
  // first, the call's closing status) may still be unread; the routine's
  // name as the call wrote it, and whether the call started the
  // transaction.
  bool callAnswerOpen_ = false;
  bool callStartedTransaction_ = false;
  std::string callName_;
  // Closes the main record set (without the interpreter lock): the rest of
  // a call's open answer is read, and a failure there is raised as the
  // call's (ECallFailure), the transaction it started rolled back.
  void CloseRecordSet();
  // Runs read, which reads the rest of a call's open answer, raising its
  // failure as CloseRecordSet does.
  template <class F>
  void ReadCallAnswer(F&& read);
  // The last execute returned rows and succeeded: its prepared statement
  // and field descriptors may serve the same text again.
  bool reusable_ = false;
  // The running execute started the transaction itself (autocommit off):
  // a failure rolls back whatever part of it ran.
  bool startedTransaction_ = false;
  bool reusing_ = false;        // this execute runs the kept statement
  // The last text set was not prepared (the server refused it): the same
  // text again is prepared again, never run as it stands.
  bool prepareFailed_ = false;
  // This execute runs its statement once, without parameters, right after
  // preparing it: the prepare may carry the execution along.
  bool executesNext_ = false;
  bool fieldsChanged_ = false;  // the record set rebuilt its fields
  // The record set's and the connection's type-cast rules as the field
  // descriptors were made with them: the rule (descriptors point at it) and
  // its settings.
  struct TCastRuleState {
    const void* Rule;
    std::string FieldName;
    uint16_t DBType;
    int32_t DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldLength, FieldScale;
    uint16_t FieldType;
    bool IgnoreErrors;
    std::string Format;
    bool operator==(const TCastRuleState&) const = default;
  };
  // The record set's rules, then the connection's, each list headed by an
  // entry for the list itself.
  void CollectCastRules(std::vector<TCastRuleState>& out) const;
  std::vector<TCastRuleState> castRules_;
  std::vector<TCastRuleState> castRulesNow_;  // kept for its capacity

  // The queries of the last few other texts this cursor ran, kept ready:
  // each with its record set (prepared, its field descriptors made), its
  // description, visible fields and the cast rules they were made with, so
  // that texts taken in turn run like the same text again. Most recent
  // first. A kept record set has no callbacks and not the cursor's own
  // type-cast rules: the current record set holds those, and they move with
  // it (its field descriptors point into them).
  struct TKeptStatement {
    std::unique_ptr<TZqRecordSet> RecordSet;
    PyObject* Description = nullptr;  // owned
    std::vector<TVisibleField> Visible;
    bool AtomicRows = false;
    std::vector<TCastRuleState> CastRules;
  };
  static constexpr size_t kKeptStatements = 4;
  std::vector<TKeptStatement> kept_;
  // Keeps the current query, when it could run again, and makes current
  // the record set of text: a kept one (true: ready as it was) or a new one
  // (false: to be prepared).
  bool SwitchStatement(std::string_view text);
  void InstallRecordSetHooks();
  // Closes the kept record sets and frees them.
  void ForgetKeptStatements();
};

class TPythonMySQLCursor : public TPythonCursor {
 public:
  void SetupRecordSet(TZqRecordSet& recordSet) override;
};

class TPythonCursorType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
  bool Ready(TPythonErrorType* errorType) override;
  TPythonObject* CreateInstance(PyTypeObject* type = nullptr) override;
};

class TPythonMySQLCursorType : public TPythonCursorType {
 public:
  using TPythonCursorType::TPythonCursorType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
};

}  // namespace zq
