// The MySQL record set: a TZqRecordSet over a TMySQLCommand. It prepares
// and executes the command, types the result's columns (TMySQLFieldDesc),
// fetches rows block by block into the row store, decoding each cell in
// place, and releases results: rows nobody read are drained (or, for an
// unbuffered reader on its own connection, stopped with KILL sent on the
// main connection), and the further results of multi-statement texts and
// procedure calls are walked one by one.
//
// Invariants:
// - Fetching takes no lock; releasing a result takes the command
//   connection's lock (on a command's own connection only when that one is
//   pooled).
// - The fetch state (decode columns) belongs to one result: it is made at
//   the first block and dropped with the result.
// - A failure while fetching a block releases the result before it leaves,
//   so the connection is usable afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/ZqRecordSet.h"
#include "mysql/MyCommand.h"
#include "mysql/MyFieldDesc.h"
#include "mysql/MyRecordSetClient.h"
#include "mysql/MySqlValueDecode.h"

namespace zq {

// Record-set property ids of the MySQL classes.
enum : int32_t {
  propAllFieldsAsText = 36,
  propInvalidDateAsNull = 1001,
  propNumericFieldsAsText = 1006,
  propTinyIntAsBoolean = 1007,
  propSeparateConnection = 1008,
  propHandlerStatements = 1016,
  propBinaryAsText = 1021,
};

namespace myconsts {
inline constexpr const char* SNotRows = "SQL statement doesn't return rows";
inline constexpr const char* STableNameEmpty = "TableName cannot be empty";
}  // namespace myconsts

// The row store's view of MySQL data: vectors are shared objects.
class TMyDataClassInfo : public TDataClassInfo {
 public:
  bool IsSharedObjectDataType(uint16_t dataType) const override;
  static const TMyDataClassInfo& Instance();
};

class TMySQLRecordSet : public TZqRecordSet {
 public:
  TMySQLRecordSet();
  ~TMySQLRecordSet() override;

  const TDataClassInfo& DataClass() const override { return TMyDataClassInfo::Instance(); }
  TFieldDesc* CreateFieldDesc() override { return new TMySQLFieldDesc(&DataClass()); }

  // ---- overrides ----
  void InternalPrepare() override;
  void InternalUnprepare() override;
  void InternalOpen() override;
  void InternalClose() override;
  void CreateFieldDescs() override;
  void Reopen() override;
  void InitFields() override;
  void SetToEnd() override;
  void CreateComplexField(uint8_t* recBuf, const TFieldDesc* field) override;
  void FreeComplexField(uint8_t* recBuf, const TFieldDesc* field) override;
  void CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc* field) override;
  // A vector reads as its text; other fields as the base gives them.
  void GetMappedFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value, bool useRollback = false,
                               bool heapAsInline = false) override;
  void CreateCommand() override;
  void SetCommand(std::unique_ptr<TZqCommand> command) override;
  void AllocFetchBuffer() override;
  void FreeFetchBuffer() override;
  void FetchBlock(TBlockHeader* block, bool fetchBack, int& count) override;
  // A result read whole comes in blocks as large as what came of it so far
  // (FetchRows at first, at most kMaxBlockRows): fewer blocks to allocate,
  // clear and link, and pages touched in longer runs.
  int32_t NextBlockRows() override;
  static constexpr int32_t kMaxBlockRows = 4096;
  bool NeedInitFieldDescs() override;
  bool ResultShapeChanged() override;
  void ForceUnprepare() override;
  void ExecuteCommand(int32_t iters = 1, int32_t offset = 0) override;
  void BreakFetch() override;
  bool IsCommandIdle() override;
  bool IsQuery() override;
  bool SetProp(int32_t id, const Variant& value) override;
  bool GetProp(int32_t id, Variant& value) override;
  TOnDemandConverter* GetMapOnDemandConverter(const std::string& name, uint16_t dataType, TZqMapRule*& rule,
                                              uint16_t dbType, int32_t dbLength, int32_t dbScale) override;

  // ---- key fields, identity and output parameters (MyRecordSetKeys.cpp) ----
  bool IsKeyOfAllTables() override;
  bool IdentityInKeys() override { return true; }
  void GetTableKeyFields(TFieldDescArray& list, bool allTables) override;
  void GetTableDataFields(TFieldDescArray& list, bool allTables) override;
  void GetUpdatingKeyInfo() override;
  // After a fetch: the output values of a procedure call go to the
  // command's parameters.
  void DoAfterFetch() override;
  void AssignOutParams();
  // The output values of this record set's single record into the
  // parameters of a command (its flags 29 and 32 set).
  void AssignOutParamsTo(TMySQLCommand& target);
  // After a procedure call whose first result was the procedure's own rows:
  // every row is fetched, the call's further results are read, and the
  // output parameters are read from the session variables the call set.
  void FetchOutParams();

  // ---- own ----
  void CheckErrorIfFalse(bool ok);
  void CheckErrorIfTrue(int32_t status);
  void CheckError();
  // Frees the current result (reading what is left of it) and, with
  // lookForNext, takes the next result of the statement as the command's
  // next result.
  void ReleaseResult(bool lookForNext, bool drain);
  void ReleaseAllResults();
  // Reads the rest of the statement's answer (its further results, read
  // and dropped), the rows already fetched staying in the store.
  void ReadRestOfAnswer();
  bool UsesPreparedStatement();
  bool IsOutParamCallText();
  // The command runs as text though the record set is prepared: a call
  // text that reads output parameters back, or a statement whose values
  // the server takes only as literals (TMySQLCommand::InlinesParams).
  bool RunsAsText();
  TMySQLCommand* MyCommand() {
    GetCommand();
    return command_my_;
  }
  // Index of the table entry (by name, then alias); -1 when none.
  int FindTable(const std::string& name, bool* byAlias = nullptr);
  int FindOrAddTable(const std::string& name, bool byAlias);
  // The largest value fetched of the auto-updated TIMESTAMP of a table
  // entry (0 when none was read since the record set opened).
  double LatestTimestamp(const TZqTableInfo* table) const;

  // 0 none yet, 1 a further result is pending, 2 none, 3 the next failed.
  uint8_t ReleaseOutcome = 0;
  bool SingleSelect = false;
  bool SeparateConnection = true;
  bool InvalidDateAsNull = true;
  bool AllFieldsAsText = false;
  bool NumericFieldsAsText = false;
  bool TinyIntAsBoolean = true;
  bool BinaryAsText = true;
  bool HandlerStatements = false;

 private:
  void RefreshConnectionFacts();
  void BuildFieldDescs();
  // The table entry of the last column filled: the columns of one table
  // come one after another, and its entry needs naming only once.
  struct TLastTable {
    std::string Table;
    std::string OrgTable;
    TZqTableInfo* Entry = nullptr;
  };
  void FillFieldDesc(TMySQLFieldDesc& field, const TMYSQL_FIELD& column, const TMyStatementFacts& facts,
                     TLastTable& last);
  void RegisterTableRefs();
  TMyTypeOptions TypeOptions();

  TMySQLCommand* command_my_ = nullptr;  // the base owns it
  TMyValueDecoder decoder_;
  std::vector<TMyDecodeColumn> decodeColumns_;
  bool fetchStateReady_ = false;
  // Per table entry: the largest auto-updated TIMESTAMP fetched. Sized when
  // the fetch state is made, so the decoder's pointers into it stay valid.
  std::vector<double> latestTimestamps_;
  uint32_t resultColumnCount_ = 0;
  // The columns the field descriptors were built from, as the server
  // described them: a re-executed statement whose result differs in any of
  // them (a column added, another parameter type) gets new descriptors.
  std::vector<TMYSQL_FIELD> builtColumns_;
  // The API's identity of those columns (0: none; compare them).
  uint64_t builtMetadataId_ = 0;
  TMYSQL_FIELD scratchColumn_;
  // Bound result buffers of a prepared statement in client-library mode.
  TMyClientRowBuffers clientRows_;

  // Connection facts kept for use after the connection is gone.
  bool client41_ = true;
  bool server41_ = true;
  bool useUnicode_ = false;
  bool utf8_ = false;
  bool smallBigIntAsInt32_ = false;
  bool zeroDateAsNull_ = false;
  bool enableVectors_ = false;
  int serverMajor_ = 0;
  int serverMinor_ = 0;
  int serverRelease_ = 0;
};

}  // namespace zq
