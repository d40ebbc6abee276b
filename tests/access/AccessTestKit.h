// Small concrete classes over the abstract command, connection and
// transaction, for the command and record-set tests: the command lexes with
// the SQL lexer and records what it executes; the transaction records its
// statements instead of sending them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "memdata/ZqParser.h"
#include "support/SysUtils.h"

namespace zqtest {

using namespace zq;

class TKitCommand : public TZqCommand {
 public:
  TSQLParserClass GetParserClass() override { return &NewSQLParser<TSQLParser>; }
  bool GetPrepared() override { return prepared; }
  void Prepare() override {
    // Set before the base call, so GetPrepared already answers true if it is asked during it.
    prepared = true;
    TZqCommand::Prepare();
  }
  void Unprepare() override {
    prepared = false;
    TZqCommand::Unprepare();
  }
  void Execute() override {
    // Grows in step with executedIters: the same index in both describes one execution.
    executed.push_back(SQL);
    executedIters.push_back(BatchIters);
    if (OnExecute) OnExecute(*this);
    // Runs after the hook, so a later cursor state set by OnExecute is kept. The state moves to
    // curExecuted only if it is still at most curPrepared and ResultKind promises a result.
    if (GetCursorState() <= curPrepared && ResultKind != rkNoResult) SetCursorState(curExecuted);
  }
  uint8_t GetCursorState() override { return state; }
  void SetCursorState(uint8_t s) override { state = s; }
  std::string CreateProcCall(const std::string& name, bool, bool) override { return "CALL " + name + "()"; }

  // Static, hence shared by all commands, including those a record set creates for itself. It
  // stays set until it is assigned again, so a test that sets it must clear it for the next one.
  static inline std::function<void(TKitCommand&)> OnExecute;
  bool prepared = false;
  uint8_t state = curInactive;
  std::vector<std::string> executed;
  std::vector<int32_t> executedIters;
};

// A stored-program label is a ':' after an identifier before BEGIN.
class TKitLabelCommand : public TKitCommand {
 public:
  bool IsLabelColon(int32_t code, int32_t prevCode) override { return prevCode == LexIdentifier && code == lxBEGIN; }
};

class TKitTransaction : public TZqTransaction {
 public:
  void StartTransaction() override {
    log.push_back("START");
    MarkStarted();
  }
  void Commit() override {
    log.push_back("COMMIT");
    // The flag is cleared by hand because nothing is sent; savepoints leave it as it is.
    active_ = false;
  }
  void Rollback() override {
    log.push_back("ROLLBACK");
    active_ = false;
  }
  void Savepoint(const std::string& name) override { log.push_back("SAVEPOINT " + name); }
  void RollbackToSavepoint(const std::string& name) override { log.push_back("ROLLBACK TO " + name); }
  std::vector<std::string> log;
};

class TKitConnection : public TZqConnection {
 public:
  // Called here because, once the base destructor runs, a virtual call no longer reaches this
  // class's override.
  ~TKitConnection() override { Disconnect(); }
  TZqCommandClass GetCommandClass() override { return &NewObjectOf<TZqCommand, TKitCommand>; }
  // This connection offers no record-set, loader or metadata class, so code that asks for one gets
  // null.
  TZqRecordSetClass GetRecordSetClass() override { return nullptr; }
  TZqTransactionClass GetTransactionClass() override { return &NewObjectOf<TZqTransaction, TKitTransaction>; }
  TZqLoaderClass GetLoaderClass() override { return nullptr; }
  TZqMetaDataClass GetMetaDataClass() override { return nullptr; }
  void Disconnect() override { LinkClosed(); }
  void Ping() override {}
  void AssignConnect(TZqConnection*) override {}
  void CheckIsValid() override {}
  std::string GetServerVersion() override { return "1"; }
  std::string GetServerVersionFull() override { return "1.0"; }
  std::string GetClientVersion() override { return "c"; }
  // The cast holds as long as the internal transaction was made through GetTransactionClass above,
  // which creates a TKitTransaction.
  TKitTransaction& Tx() { return static_cast<TKitTransaction&>(*GetInternalTransaction()); }
};

// "ClassName: message" of what f raises, or "" when it raises nothing.
template <class F>
std::string KitMessageOf(F&& f) {
  // The ": " is added even when the message is empty, so a raised exception can never look like
  // the "" of a normal return. Only Exception and its descendants are caught; others reach the
  // test.
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return {};
}

}  // namespace zqtest
