// The lexer every text parser of the system is built on: TParser, a
// table-driven tokenizer over a text in memory or over a byte stream;
// TSQLParser, its SQL form; the lexeme tables (TLexemList) and the clause
// list (TClauseList); and the routines that find or rewrite the clauses of
// a SELECT statement (FROM and WHERE texts, adding a WHERE condition,
// replacing ORDER BY). Dialects (the filter parser, the connection-string
// parser, the MySQL parser) derive from these classes and change the
// character classes, quote characters, comment forms and tables through
// the virtual operations below.
//
// Invariants:
// - Positions are 1-based character (byte) indexes into the text held now;
//   CurrPos/PrevPos/PrevScanPos report 0-based offsets into the whole text.
//   A read past the last valid position yields the character #0.
// - Lexeme texts are views: into the source text, into a table key, or
//   into the parser's scratch buffer when a stream lexeme spans blocks.
//   A view stays valid until the next read of the parser (and, for text
//   mode, as long as the caller keeps the source text alive).
// - The text given to a parser is not copied; it must outlive the parser.
// - In stream mode every block holds whole characters: a UTF-8 or UTF-16
//   character split by a read boundary is carried into the next block.
//   Stream positions count the bytes of the UTF-8 text.
// - The process-wide tables are read-only after InitParserTables(); their
//   length indexes are built on first use under each list's own lock.
// - No allocation happens per character; keyword and symbol lookups use
//   the per-length index and a binary search over keys of one length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/CLRClasses.h"
#include "support/Encoding.h"
#include "support/ZqTypes.h"

namespace zq {

// --- Lexeme codes ----------------------------------------------------------

constexpr int32_t LexEnd = 0;
constexpr int32_t LexSymbol = -102;      // a symbol character no table entry matches
constexpr int32_t LexIdentifier = -103;  // identifier or quoted identifier
constexpr int32_t LexNumber = -105;
constexpr int32_t LexString = -106;
constexpr int32_t LexBlank = -107;    // only when blanks are not skipped
constexpr int32_t LexComment = -108;  // only when comments are not skipped

// Symbol codes of the common symbol table (the same in the SQL table).
constexpr int32_t lxLeftBracket = 8;
constexpr int32_t lxRightBracket = 9;
constexpr int32_t lxAsterisk = 10;
constexpr int32_t lxComma = 12;
constexpr int32_t lxDot = 14;
constexpr int32_t lxSlash = 15;
constexpr int32_t lxColon = 16;
constexpr int32_t lxSemicolon = 17;
constexpr int32_t lxEqual = 19;
constexpr int32_t lxQuestion = 21;
constexpr int32_t lxAt = 22;

// Keywords of the common keyword table.
constexpr int32_t lxCommonAND = 29;
constexpr int32_t lxCommonNOT = 30;
constexpr int32_t lxCommonOR = 31;

// Keywords of the SQL keyword table (100..999). Codes not listed here are
// free for dialects; 1000 and above belong to dialect tables.
constexpr int32_t lxALL = 100, lxAND = 101, lxAS = 102, lxASC = 103, lxBEGIN = 104, lxBY = 105, lxCASE = 106,
                  lxCOMMIT = 107, lxDELETE = 109, lxDESC = 110, lxDISTINCT = 111, lxELSE = 112, lxEND = 113,
                  lxEXECUTE = 114, lxFETCH = 115, lxFOR = 116, lxFROM = 117, lxFULL = 118, lxGROUP = 119,
                  lxHAVING = 120, lxINNER = 121, lxINSERT = 122, lxINTERSECT = 123, lxINTO = 124, lxIS = 125,
                  lxJOIN = 126, lxLEFT = 127, lxLIMIT = 128, lxLOCK = 129, lxMINUS = 130, lxNOT = 131,
                  lxOFFSET = 132, lxON = 133, lxOR = 135, lxORDER = 136, lxOUTER = 138, lxRELEASE = 143,
                  lxRETURNING = 144, lxRIGHT = 145, lxROLLBACK = 146, lxSAVEPOINT = 147, lxSELECT = 148,
                  lxSET = 149, lxTHEN = 150, lxTO = 151, lxTRANSACTION = 152, lxUNION = 153, lxUPDATE = 154,
                  lxWHEN = 155, lxWHERE = 156, lxWITH = 157, lxVALUES = 158, lxCONFLICT = 163, lxFIRST = 164;
constexpr int32_t lxSQLKeywordFirst = 100;
constexpr int32_t lxSQLKeywordLast = 999;
constexpr int32_t lxDialectKeywordFirst = 1000;

// --- Lexeme tables ---------------------------------------------------------

// Lexeme texts (keys, upper case) with their codes. Lookups go through a
// per-length index: entry indexes of all keys of one length, in list
// order (so in key order once the list is sorted). Any change of the list
// drops the index; the next lookup rebuilds it under the list's lock.
class TLexemList : public TIntValueStringList {
 public:
  TLexemList() = default;
  ~TLexemList() override;

  // Entry indexes of the keys of that length (empty when none), in key
  // order.
  std::span<const int> GetLexemsOfLength(int length) const;
  // The greatest key length (0 for an empty list).
  int MaxLength() const { return Index().maxLength; }
  // Index of the entry whose key equals text with ASCII a-z folded to
  // upper case, -1 when none.
  int FindLexem(std::string_view text) const;
  // The same for text already folded to upper case.
  int FindFolded(const char* folded, size_t length) const;
  // The entry of a one-character key (already folded), -1 when none.
  int FindChar(char folded) const { return Index().single[static_cast<unsigned char>(folded)]; }
  // Appends key/value pairs and sorts the list: the way the tables and
  // dialect tables (a copy of a base table plus their own entries) are
  // filled.
  void AddLexems(std::initializer_list<std::pair<const char*, int32_t>> entries);

  // Drops the length index.
  void FreeLengthIndex();

 protected:
  void Changed() override;

 private:
  // Keys of one length, folded and laid end to end in key order, so a
  // lookup is a binary search of memcmp over one contiguous array.
  struct Bucket {
    std::string keys;
    std::vector<int> entries;
  };
  struct LengthIndex {
    std::vector<Bucket> byLength;
    int single[256];  // entry of each one-character key, -1 when none
    int maxLength = 0;
  };
  const LengthIndex& Index() const {
    if (const LengthIndex* p = index_.load(std::memory_order_acquire)) return *p;
    return BuildIndex();
  }
  const LengthIndex& BuildIndex() const;

  mutable std::mutex lock_;
  mutable std::atomic<LengthIndex*> index_{nullptr};
};

// The clause keywords of a SELECT in the order they follow each other.
class TClauseList {
 public:
  int Add(int32_t code) {
    codes_.push_back(code);
    return static_cast<int>(codes_.size()) - 1;
  }
  int IndexOf(int32_t code) const noexcept;
  int Count() const noexcept { return static_cast<int>(codes_.size()); }
  int32_t Items(int index) const;
  void Clear() noexcept { codes_.clear(); }

 private:
  std::vector<int32_t> codes_;
};

// Builds the process-wide tables below (start-up step of this unit). The
// accessors also build them on first use; calling this at start-up keeps
// the building out of concurrently running threads.
void InitParserTables();

// The 28 one-character symbols (codes 1..28), AND/NOT/OR (29..31), the SQL
// symbols (same codes), the SQL keywords (100..164) and the SQL clause
// order (WHERE, GROUP, HAVING, UNION, 123, MINUS, ORDER).
const TLexemList& CommonSymbolLexems();
const TLexemList& CommonKeywordLexems();
const TLexemList& SQLSymbolLexems();
const TLexemList& SQLKeywordLexems();
const TClauseList& SQLClauseLexems();

// --- Stream input ----------------------------------------------------------

// The byte source of a parser in stream mode.
class TParserStream {
 public:
  virtual ~TParserStream() = default;
  // Copies up to count bytes into buffer; the number copied, 0 at the end.
  virtual int64_t Read(uint8_t* buffer, int64_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t position) = 0;
  // Bytes from the position to the end; -1 when the source cannot tell.
  virtual int64_t Remaining() const = 0;
};

// A parser stream over a MemoryStream (not owned).
class TMemoryParserStream : public TParserStream {
 public:
  explicit TMemoryParserStream(MemoryStream& stream) : stream_(stream) {}
  int64_t Read(uint8_t* buffer, int64_t count) override { return stream_.Read(buffer, 0, count); }
  int64_t Position() const override { return stream_.Position(); }
  void Seek(int64_t position) override { stream_.SetPosition(position); }
  int64_t Remaining() const override {
    return stream_.Length() > stream_.Position() ? stream_.Length() - stream_.Position() : 0;
  }

 private:
  MemoryStream& stream_;
};

// A parser stream over a std::istream (not owned), e.g. a file.
class TStdParserStream : public TParserStream {
 public:
  explicit TStdParserStream(std::istream& stream) : stream_(stream) {}
  int64_t Read(uint8_t* buffer, int64_t count) override;
  int64_t Position() const override;
  void Seek(int64_t position) override;
  int64_t Remaining() const override;

 private:
  std::istream& stream_;
};

// --- The lexer ------------------------------------------------------------

// A table-driven tokenizer. Construct over a text or a stream; the most
// derived constructor has run InitParser of its own class, so settings a
// caller changes after construction are kept. InitParser must therefore
// be idempotent: every constructor of the chain runs it once more.
class TParser {
 public:
  explicit TParser(std::string_view text);
  explicit TParser(const char* text) : TParser(std::string_view(text)) {}
  TParser(std::string&&) = delete;  // the text is not copied: keep it alive
  // Stream mode: size -1 reads the rest of the stream from its position;
  // a null encoding means UTF-8, whose bytes are the text itself; UTF-16
  // (either byte order) and single-byte code pages are decoded to UTF-8.
  // blockSize is the read unit (65536 bytes; anything from 8 up, small
  // values serve tests).
  TParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize = 65536);
  virtual ~TParser();
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  // Settings (InitParser gives the defaults).
  bool SkipBlanks = true;
  bool SkipComments = false;
  bool NoLineComments = false;
  bool UppercaseKeywords = true;
  bool KeepQuotes = false;
  bool CountLinesInStrings = false;
  char DecimalSeparator = '.';
  std::string CommentBegin;  // empty: block comments are not recognised
  std::string CommentEnd;
  bool QQuoteStrings = false;
  bool DollarQuoteStrings = false;

  // Symbol and keyword tables (not owned).
  const TLexemList* SymbolLexems() const noexcept { return symbolLexems_; }
  const TLexemList* KeywordLexems() const noexcept { return keywordLexems_; }
  void SetSymbolLexems(const TLexemList* list) noexcept { symbolLexems_ = list; }
  void SetKeywordLexems(const TLexemList* list) noexcept { keywordLexems_ = list; }

  virtual void ResetPosition();
  // The next lexeme's code; text receives its text.
  virtual int32_t GetNext(std::string& text);
  int32_t GetNextCode();
  // The text of the lexeme last read (a view, see the invariants).
  std::string_view LexemText() const noexcept { return lastText_; }
  int32_t LastCode() const noexcept { return lastCode_; }
  // GetNext with keyword recognition off (keywords come as identifiers).
  int32_t GetNextWithoutKeywords(std::string& text);
  // The next read returns the last lexeme again.
  void Back();
  // Reads until code is read (with outsideBrackets only at bracket depth
  // 0) or the end; the last code (LexEnd at the end).
  int32_t ToLexem(int32_t code, bool outsideBrackets = false);
  // Reads until one of codes at bracket depth 0; with stopAtUnmatched an
  // unmatched ")" returns lxRightBracket at once. LexEnd at the end.
  int32_t ToLexemOf(std::initializer_list<int32_t> codes, bool stopAtUnmatched = false);
  int32_t ToLexemOf(std::span<const int32_t> codes, bool stopAtUnmatched = false);
  // Reads on until a lexeme with that text (identifiers, numbers and
  // symbols; ASCII case ignored); whether one was found.
  bool FindLexem(std::string_view text);

  // 0-based offsets into the whole text: after the last lexeme, where its
  // scan began, where the scan of the lexeme before it began.
  int64_t CurrPos() const noexcept { return pos_ - 1 + streamOffset_; }
  int64_t PrevPos() const noexcept { return prevPos_ - 1 + streamOffset_; }
  int64_t PrevScanPos() const noexcept { return prevScanAbs_; }
  // Line breaks passed (0-based line number) and the 0-based offset where
  // the current line starts.
  int64_t LineNumber() const noexcept { return line_; }
  int64_t LineStartPos() const noexcept { return lineStart_ - 1 + streamOffset_; }

 protected:
  // Sets the tables and the defaults, then ResetPosition.
  virtual void InitParser();
  virtual bool IsSymbolChar(char c) const;
  virtual bool IsAlphaChar(char c) const;
  virtual bool IsDigitChar(char c) const;
  virtual bool IsStringQuote(char c) const;
  // Both move the position to the closing character (or one past the
  // limit). The counting form counts line breaks on the way.
  virtual void ScanToQuoteCountingLines(char quote);
  virtual void ScanToQuoteFast(char quote);
  virtual void ScanToQuote(char quote);
  virtual bool IsIdentQuote(char c) const;
  // Whether a line comment starts at pos (whose character is c).
  virtual bool IsLineCommentStart(char c, int64_t pos);
  // A comment form of the dialect's own at pos, whose character is '/' or
  // '*': true with the position moved past it (the lexeme is a comment).
  // Asked before the common comment forms.
  virtual bool ScanDialectComment(char c, int64_t pos);

  // Descendants whose character classes change while parsing call this:
  // the parser then samples its own table. Otherwise the three class tests
  // are a property of the parser's class, sampled once per class into a
  // table that every parser of the class shares.
  void CharClassesChanged() noexcept {
    classesBuilt_ = false;
    ownClasses_ = true;
  }

  // A backslash escapes the character after it inside quoted strings.
  bool BackslashEscapes = false;
  // A line comment runs to the next line feed only (a carriage return is
  // part of it), as some servers read it.
  bool LineCommentsEndAtLF = false;
  // State a dialect keeps between lexemes (such as being inside a comment
  // whose text counts as statement text): restored by Back, cleared by
  // ResetPosition.
  int32_t DialectState = 0;

  // The character at pos; #0 past the limit.
  char Ch(int64_t pos) {
    int64_t i = pos - blockStart_;
    if (static_cast<uint64_t>(i) < static_cast<uint64_t>(blockLen_)) return text_[static_cast<size_t>(i)];
    return SlowCh(pos);
  }
  int64_t Pos() const noexcept { return pos_; }
  void SetPos(int64_t pos) noexcept { pos_ = pos; }
  int64_t Limit() const noexcept { return limit_; }
  bool StreamMode() const noexcept { return stream_ != nullptr; }
  // A line break was passed; the new line starts at newLineStart.
  void CountLine(int64_t newLineStart) noexcept {
    ++line_;
    lineStart_ = newLineStart;
  }
  // Moves pos_ past the line break at pos_ (CR LF, CR or LF) and counts it.
  void PassLineBreak();

  // The raw tokenizer: the code, and the lexeme range.
  int32_t ReadLexem();

 private:
  enum : uint8_t { kBlank = 1, kAlpha = 2, kDigit = 4, kSymbol = 8, kIdentTail = 16 };

  void InitText(std::string_view text);
  void BuildCharClasses();
  void SampleCharClasses(uint8_t* table) const;
  uint8_t Class(char c) const noexcept { return classes_[static_cast<uint8_t>(c)]; }
  char SlowCh(int64_t pos);
  [[noreturn]] void RaiseUnknownSymbol(char c);
  int FindInLexemList(int64_t start, int length, const TLexemList& list);
  std::string_view GetText(int64_t start, int64_t length) {
    if (start >= blockStart_ && start + length <= blockStart_ + blockLen_ && length > 0)
      return std::string_view(text_.data() + (start - blockStart_), static_cast<size_t>(length));
    return length > 0 ? GetStoredText(start, length) : std::string_view();
  }
  // A stream lexeme reaching back into stored blocks, assembled.
  std::string_view GetStoredText(int64_t start, int64_t length);
  bool StartsWithAt(int64_t pos, std::string_view s);
  int32_t ReadString(char quote);
  int32_t ReadQString();
  int32_t ReadDollarString();
  int32_t ReadSymbol();
  void ScanLineComment();
  void ScanBlockComment();
  void ScanToQuoteEscapedFast(char quote);

  // Stream mode.
  bool ReadBlock();
  void DropStoredBlocks();
  void ResetStream();

  const uint8_t* classes_ = nullptr;  // the class's shared table, or ownTable_
  std::unique_ptr<uint8_t[]> ownTable_;
  bool classesBuilt_ = false;
  bool ownClasses_ = false;

  // Positions.
  int64_t prevPos_ = 1;
  int64_t prevScanAbs_ = 0;
  int64_t line_ = 0;
  int64_t prevLine_ = 0;
  int64_t lineStart_ = 1;
  int64_t prevLineStart_ = 1;
  int32_t prevDialectState_ = 0;

  // Current lexeme.
  int64_t lexStart_ = -1;
  int64_t lexLength_ = 0;
  int32_t lastCode_ = LexBlank;
  std::string_view lastText_;
  int foundSymbol_ = -1;  // table index of the symbol ReadLexem matched

  // Stream mode.
  enum class Decoding : uint8_t { Utf8, Utf16LE, Utf16BE, Other };
  // Decodes a prefix of byteBuf_ into block_; the bytes used.
  size_t DecodeBlock(size_t available, bool atEnd);

  TParserStream* stream_ = nullptr;
  const Encoding* encoding_ = nullptr;
  Decoding decoding_ = Decoding::Utf8;
  int64_t streamStart_ = 0;
  int64_t size_ = 0;        // bytes to read in all
  int64_t bytesLeft_ = 0;   // bytes not yet read from the stream
  int64_t bytesRead_ = 0;
  size_t blockSize_ = 65536;
  std::vector<std::string> storedBlocks_;  // blocks before the current one
  std::vector<std::string> spareBlocks_;   // emptied buffers for reuse
  std::string block_;                      // the current block in stream mode
  TBytes byteBuf_;                         // raw bytes read, carried tail first
  size_t carried_ = 0;                     // bytes of a cut character kept
  bool streamEnded_ = false;
  std::string scratch_;  // a lexeme spanning blocks

  // The text (whole text, or the current block) and its place.
  std::string_view text_;
  int64_t blockStart_ = 1;
  int64_t blockLen_ = 0;

  int64_t limit_ = 0;  // the last valid position
  int64_t pos_ = 1;
  int64_t totalLength_ = 0;
  int64_t streamOffset_ = 0;

  const TLexemList* symbolLexems_ = nullptr;
  const TLexemList* keywordLexems_ = nullptr;

  bool noKeywords_ = false;
  bool escapesActive_ = false;  // scanning a string while BackslashEscapes
};

// The SQL form: SQL tables, "--" line comments, apostrophe strings,
// double-quoted identifiers, # and $ as identifier characters.
class TSQLParser : public TParser {
 public:
  explicit TSQLParser(std::string_view text);
  explicit TSQLParser(const char* text) : TSQLParser(std::string_view(text)) {}
  TSQLParser(std::string&&) = delete;
  TSQLParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize = 65536);

  const TClauseList* ClauseLexems() const noexcept { return clauseLexems_; }
  void SetClauseLexems(const TClauseList* list) noexcept { clauseLexems_ = list; }

  bool IsClauseLexem(int32_t code) const;
  // -2 when either is not a clause; 1 when b comes before a; -1 when a
  // comes before b; 0 when equal.
  int CompareClauses(int32_t a, int32_t b) const;
  virtual bool IsJoinLexem(int32_t code) const;
  virtual bool IsNonStringLexem(int32_t code) const;
  virtual bool IsSelectModifier(int32_t code) const;
  virtual bool IsNullText(std::string_view text) const;

 protected:
  void InitParser() override;
  bool IsAlphaChar(char c) const override;
  bool IsStringQuote(char c) const override;
  bool IsIdentQuote(char c) const override;
  bool IsLineCommentStart(char c, int64_t pos) override;

 private:
  const TClauseList* clauseLexems_ = nullptr;
};

// A parser class reference: makes a parser of one SQL dialect over a text
// (a dialect may bind the settings of the session the text goes to).
using TSQLParserClass = std::function<std::unique_ptr<TSQLParser>(std::string_view text)>;

template <class P>
std::unique_ptr<TSQLParser> NewSQLParser(std::string_view text) {
  return std::make_unique<P>(text);
}

// --- Clause routines -------------------------------------------------------
//
// Each runs its own parser of the given class over sql. They find the
// first SELECT (after a WITH, the SELECT that follows it) and work on its
// clauses at bracket depth 0. exclusion: a lexeme text that, written just
// before the clause keyword, makes the keyword not count.
//
// AddWhereCondition and SetOrderByClause SPLICE THE CALLER'S TEXT INTO THE
// STATEMENT AS SQL, unchanged: a condition or field list is code, not a
// value. Only text the program itself builds (names quoted by the dialect,
// literals written by the dialect's literal writer) may be passed; never
// route user or Python strings through them unescaped.

// The FROM clause text of the statement (empty when none).
std::string GetFromClause(std::string_view sql, TSQLParserClass parserClass = &NewSQLParser<TSQLParser>,
                          bool skipComments = false, std::string_view exclusion = {});
// The WHERE condition text of the statement (empty when none).
std::string GetWhereClause(std::string_view sql, TSQLParserClass parserClass = &NewSQLParser<TSQLParser>,
                           bool skipComments = false, std::string_view exclusion = {});

// Where a condition goes: endPos is the 1-based index of the character
// after which the (rewritten) condition is inserted; conditionStart the
// 1-based index where an existing condition starts (a "(" goes there when
// endPos >= conditionStart). Both -1 when the text is not a SELECT.
// condition becomes the text to insert ("\r\nWHERE ..." or ") AND ...").
void PrepareAddWhere(std::string_view sql, std::string& condition, TSQLParserClass parserClass, int64_t& endPos,
                     int64_t& conditionStart, std::string_view exclusion = {}, bool skipComments = false);

// sql with condition added to its WHERE clause: an existing condition is
// bracketed and joined with AND, else a WHERE clause is added. See the
// warning above: condition is spliced in as SQL.
std::string AddWhereCondition(std::string_view sql, std::string_view condition,
                              TSQLParserClass parserClass = &NewSQLParser<TSQLParser>,
                              std::string_view exclusion = {}, bool skipComments = false);

// sql with its ORDER BY list replaced by fields (";" becomes ","), or the
// ORDER BY clause removed when fields is empty. See the warning above:
// fields is spliced in as SQL.
std::string SetOrderByClause(std::string_view sql, std::string_view fields,
                             TSQLParserClass parserClass = &NewSQLParser<TSQLParser>);

}  // namespace zq
