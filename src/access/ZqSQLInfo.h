// The SQL dialect object and the table list of a query.
//
// TSQLInfo answers what the data-access core asks about a dialect while it
// builds or reads SQL: the identifier quote characters, whether a name needs
// quoting, how a possibly dotted, possibly quoted name is normalised part by
// part, how a dotted object name splits, and how lists of names are parsed
// and joined. A database dialect derives from it and overrides the answers.
// Every operation accepts any text; an empty name gives an empty result.
//
// TZqTablesInfo is the list of tables a query reads (owned by a record
// set): entries with a name and an alias, and two sorted, case-insensitive
// indexes (by name, by alias) rebuilt whenever an entry's name or alias
// changes, except between BeginUpdate and EndUpdate, where look-ups scan the
// entries and EndUpdate rebuilds both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq {

class TParser;  // the SQL lexer

// text without the blanks and control characters at both ends.
std::string TrimBlanks(std::string_view text);

// The four parts of a dotted object name, each still quoted as written.
struct TSQLObjectName {
  std::string Name;
  std::string Schema;
  std::string Catalog;
  std::string DBLink;
};

// Identifier case of a dialect (IdentCase).
enum : int {
  icUpper = 0,  // a name with a lower-case letter needs quotes; normalising upper-cases
  icLower = 1,
  icMixed = 2,  // no case change
};

class TSQLInfo {
 public:
  // Creates the dialect's lexer over a text; empty for the default instance.
  using TParserFactory = std::function<std::unique_ptr<TParser>(const std::string& text)>;

  explicit TSQLInfo(TParserFactory parserClass = {}) : parserClass_(std::move(parserClass)) {}
  TSQLInfo(const TSQLInfo&) = delete;
  TSQLInfo& operator=(const TSQLInfo&) = delete;
  virtual ~TSQLInfo() = default;

  const TParserFactory& ParserClass() const { return parserClass_; }

  // Hook of the column-list parsing; the base does nothing.
  virtual void SkipColumnExtras(TParser& parser, int& code, std::string& text);
  virtual bool FirstCharNeedsQuote(char c, int identCase);
  virtual bool CharNeedsQuote(char c, int identCase);
  virtual bool DialectFlag3();
  virtual bool DialectFlag4();
  virtual std::string DialectValue5(const std::string& value);
  virtual char LeftQuote();
  virtual char RightQuote();
  virtual int IdentCase();
  // Whether generated SQL may quote parameter names.
  virtual bool ParamQuoteAllowed();
  virtual char ParamPrefix();
  // True when a statement whose first keyword has this lexeme code returns
  // rows although it is no SELECT (a dialect answers e.g. for SHOW).
  virtual bool IsRowsKeyword(int code);
  virtual bool SupportsReturning();
  // name unchanged when IsQuoted, else enclosed in the given quotes. A
  // dialect with doubling rules may ignore the quote arguments.
  virtual std::string InternalQuote(const std::string& name, char leftQuote, char rightQuote);
  virtual std::string Unquote(const std::string& name);
  virtual bool IsQuoted(const std::string& name);
  virtual bool QuotesNeeded(const std::string& name);
  // Both forms are virtual; a dialect overriding one adds
  // `using TSQLInfo::NormalizeName;` to keep the other visible.
  virtual std::string NormalizeName(const std::string& name, bool quoteNames = false, bool unquote = false);
  virtual std::string NormalizeName(const std::string& name, char leftQuote, char rightQuote, bool unquote,
                                    bool quoteNames);
  virtual TSQLObjectName SplitObjectName(const std::string& name);
  virtual std::string JoinNames(const std::vector<std::string>& names, bool normalize,
                                const std::string& separator = ",");
  virtual void NamesFromList(const std::string& text, std::vector<std::string>& names, bool normalize);

  std::string Quote(const std::string& name) { return InternalQuote(name, LeftQuote(), RightQuote()); }
  std::string QuoteIfNeed(const std::string& name) { return QuotesNeeded(name) ? Quote(name) : name; }

 private:
  std::string NormalizePart(std::string part, char leftQuote, char rightQuote, bool unquote, bool quoteNames);

  TParserFactory parserClass_;
};

// The process-wide instance of the base dialect, for code that has no
// command (the SQL generator). Created by InitSQLInfoUnit and freed by
// DoneSQLInfoUnit, both run by the module's start-up and shut-down;
// DefaultSQLInfo raises outside that span.
void InitSQLInfoUnit();
void DoneSQLInfoUnit();
TSQLInfo& DefaultSQLInfo();

class TZqTablesInfo;

// One table of a query.
class TZqTableInfo {
 public:
  explicit TZqTableInfo(TZqTablesInfo* owner) : owner_(owner) {}
  TZqTableInfo(const TZqTableInfo&) = delete;
  TZqTableInfo& operator=(const TZqTableInfo&) = delete;
  virtual ~TZqTableInfo() = default;

  // The name generated SQL uses; a dialect may keep a form of its own.
  virtual std::string GetTableName() const { return tableName_; }
  // Hook: the dialect's full form of the table name; the base ignores it.
  virtual void SetTableNameFull(const std::string& /*name*/) {}

  TZqTablesInfo* Owner() const { return owner_; }
  int32_t Index() const { return index_; }
  const std::string& TableName() const { return tableName_; }
  const std::string& TableAlias() const { return tableAlias_; }
  void SetTableName(const std::string& name);
  void SetTableAlias(const std::string& alias);

 private:
  friend class TZqTablesInfo;
  TZqTablesInfo* owner_;
  int32_t index_ = -1;
  std::string tableName_;
  std::string tableAlias_;
};

class TZqTablesInfo {
 public:
  using TTableInfoClass = std::function<std::unique_ptr<TZqTableInfo>(TZqTablesInfo* owner)>;

  explicit TZqTablesInfo(TTableInfoClass tableInfoClass = {});
  TZqTablesInfo(const TZqTablesInfo&) = delete;
  TZqTablesInfo& operator=(const TZqTablesInfo&) = delete;
  virtual ~TZqTablesInfo();

  bool CaseSensitive = false;

  TZqTableInfo* Add();
  void Clear();
  int GetCount() const { return static_cast<int>(items_.size()); }
  // Raises "List index (%d) out of bounds" outside 0..count-1.
  TZqTableInfo* GetItem(int index) const;
  int IndexOf(const TZqTableInfo* info) const;
  int IndexByName(const std::string& name) const;
  int IndexByAlias(const std::string& alias) const;
  // The first entry with this name and alias; an entry without alias also
  // matches any alias unless strict. nullptr when none.
  TZqTableInfo* FindByNameAndAlias(const std::string& name, const std::string& alias, bool strict) const;
  virtual void BeginUpdate();
  virtual void EndUpdate();

 private:
  friend class TZqTableInfo;
  // Sorted (case-insensitive) text -> entry.
  using TIndex = std::vector<std::pair<std::string, TZqTableInfo*>>;

  void RebuildNameIndex();
  void RebuildAliasIndex();
  void RebuildIndex(TIndex& index, bool byAlias);
  int Lookup(const TIndex& index, const std::string& text, bool byAlias) const;
  bool SameName(const std::string& a, const std::string& b) const;

  std::vector<std::unique_ptr<TZqTableInfo>> items_;
  int32_t updateCount_ = 0;
  TTableInfoClass tableInfoClass_;
  TIndex nameIndex_;
  TIndex aliasIndex_;
};

}  // namespace zq
