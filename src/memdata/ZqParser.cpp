// The lexer, its tables, stream input and the SELECT clause routines.
#include "memdata/ZqParser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "support/ZqFunctions.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Stands for "length not known". A quarter of the int64_t range leaves headroom for the sums made
// with it, such as limit_ + 1 or the corrections in ReadBlock.
constexpr int64_t kUnknownSize = std::numeric_limits<int64_t>::max() / 4;

// Changes a to z only, whatever the locale. Bytes of 0x80 and above pass through, so UTF-8
// sequences stay intact, and matching ignores case for ASCII letters alone.
inline char FoldAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Bytes of a UTF-16 buffer that end in whole characters: an odd byte or
// the high half of a surrogate pair at the end waits for the next block.
size_t Utf16WholePrefix(const uint8_t* bytes, size_t count, bool bigEndian) {
  // Five bytes give 4. If the unit in bytes 2 and 3 is a high surrogate, 2 remain, so that the
  // pair is decoded together with the next block.
  size_t even = count & ~size_t(1);
  if (even >= 2) {
    uint8_t high = bigEndian ? bytes[even - 2] : bytes[even - 1];
    if (high >= 0xD8 && high <= 0xDB) even -= 2;
  }
  return even;
}

// The process-wide tables.
struct ParserTables {
  TLexemList commonSymbols;
  TLexemList commonKeywords;
  TLexemList sqlSymbols;
  TLexemList sqlKeywords;
  TClauseList sqlClauses;

  ParserTables() {
    // The one-character symbols: ASCII 33..47, 58..64 and 91..96 in order.
    int code = 1;
    // Codes run on across the gaps: '!' is 1, '/' is 15, ':' is 16, '[' is 23 and '`' is 28. The
    // '_' takes 27 although IsSymbolChar excludes it, so leaving it out here would shift the code
    // of '`'.
    for (int c = 33; c <= 96; ++c) {
      if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90)) continue;
      commonSymbols.Add(std::string(1, static_cast<char>(c)), code++);
    }
    commonSymbols.Sort();
    commonKeywords.AddLexems({{"AND", lxCommonAND}, {"NOT", lxCommonNOT}, {"OR", lxCommonOR}});
    // A symbol character missing from this list is not an error: ReadSymbol returns it as a
    // one-character LexSymbol.
    sqlSymbols.AddLexems({{"*", lxAsterisk},
                          {",", lxComma},
                          {".", lxDot},
                          {"/", lxSlash},
                          {":", lxColon},
                          {";", lxSemicolon},
                          {"=", lxEqual},
                          {"(", lxLeftBracket},
                          {")", lxRightBracket},
                          {"@", lxAt},
                          {"?", lxQuestion}});
    // Keys are written in upper case because GetNextCode hands out the list's spelling as the
    // lexeme text when UppercaseKeywords is set.
    sqlKeywords.AddLexems({{"ALL", lxALL},
                           {"AND", lxAND},
                           {"AS", lxAS},
                           {"ASC", lxASC},
                           {"BEGIN", lxBEGIN},
                           {"BY", lxBY},
                           {"CASE", lxCASE},
                           {"COMMIT", lxCOMMIT},
                           {"DELETE", lxDELETE},
                           {"DESC", lxDESC},
                           {"DISTINCT", lxDISTINCT},
                           {"ELSE", lxELSE},
                           {"END", lxEND},
                           {"EXECUTE", lxEXECUTE},
                           {"FETCH", lxFETCH},
                           {"FOR", lxFOR},
                           {"FROM", lxFROM},
                           {"FULL", lxFULL},
                           {"GROUP", lxGROUP},
                           {"HAVING", lxHAVING},
                           {"INNER", lxINNER},
                           {"INSERT", lxINSERT},
                           {"INTO", lxINTO},
                           {"IS", lxIS},
                           {"JOIN", lxJOIN},
                           {"LEFT", lxLEFT},
                           {"LIMIT", lxLIMIT},
                           {"LOCK", lxLOCK},
                           {"MINUS", lxMINUS},
                           {"NOT", lxNOT},
                           {"OFFSET", lxOFFSET},
                           {"ON", lxON},
                           {"OR", lxOR},
                           {"ORDER", lxORDER},
                           {"OUTER", lxOUTER},
                           {"RELEASE", lxRELEASE},
                           {"RETURNING", lxRETURNING},
                           {"RIGHT", lxRIGHT},
                           {"ROLLBACK", lxROLLBACK},
                           {"SAVEPOINT", lxSAVEPOINT},
                           {"SELECT", lxSELECT},
                           {"SET", lxSET},
                           {"THEN", lxTHEN},
                           {"TO", lxTO},
                           {"TRANSACTION", lxTRANSACTION},
                           {"UNION", lxUNION},
                           {"UPDATE", lxUPDATE},
                           {"WHEN", lxWHEN},
                           {"WHERE", lxWHERE},
                           {"WITH", lxWITH},
                           {"VALUES", lxVALUES},
                           {"CONFLICT", lxCONFLICT},
                           {"FIRST", lxFIRST}});
    // The order of insertion is the rank CompareClauses works with, so ORDER ranks last. FROM is
    // left out, hence it does not count as a clause that ends another one.
    for (int32_t c : {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxINTERSECT, lxMINUS, lxORDER}) sqlClauses.Add(c);
    // Build the length indexes now, so lookups from several threads only read.
    for (const TLexemList* list : {&commonSymbols, &commonKeywords, &sqlSymbols, &sqlKeywords}) list->MaxLength();
  }
};

// A function-local static is built once, at first use, even when several threads arrive together.
// Static objects elsewhere can thus call it without depending on initialization order.
const ParserTables& Tables() {
  static const ParserTables tables;
  return tables;
}

}  // namespace

// --- TLexemList --------------------------------------------------------------

TLexemList::~TLexemList() { delete index_.load(std::memory_order_relaxed); }

// The index stores entry numbers, which an insertion or a sort moves, so it is dropped after a
// change and built again by the next lookup.
void TLexemList::Changed() {
  TIntValueStringList::Changed();
  FreeLengthIndex();
}

// Spans from GetLexemsOfLength point into the deleted index, so a list must not be changed while
// anyone still uses a span or runs a lookup.
void TLexemList::FreeLengthIndex() {
  std::lock_guard<std::mutex> guard(lock_);
  delete index_.exchange(nullptr, std::memory_order_acq_rel);
}

// Groups the entries by key length, sorts each group and packs its folded keys into one string.
// FindFolded can then search a group without touching the list's own strings.
const TLexemList::LengthIndex& TLexemList::BuildIndex() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Another thread may have built the index while this one waited for the lock; a second build
  // would leak the first and leave its readers with a different object.
  if (LengthIndex* p = index_.load(std::memory_order_relaxed)) return *p;
  auto built = std::make_unique<LengthIndex>();
  std::fill(std::begin(built->single), std::end(built->single), -1);
  for (int i = 0; i < GetCount(); ++i) {
    size_t length = GetKey(i).size();
    // Empty keys are left out, so bucket 0 stays empty and the array position equals the key
    // length.
    if (length == 0) continue;
    if (built->byLength.size() <= length) built->byLength.resize(length + 1);
    built->byLength[length].entries.push_back(i);
  }
  for (size_t length = 1; length < built->byLength.size(); ++length) {
    Bucket& bucket = built->byLength[length];
    // Key order (the list's own order once it is sorted; an unsorted list
    // is ordered here, first entry winning among equal keys).
    std::stable_sort(bucket.entries.begin(), bucket.entries.end(),
                     [&](int a, int b) { return CompareKeys(GetKey(a), GetKey(b)) < 0; });
    // Keys lie back to back without separators: in the bucket of length 3, the key of sorted
    // position 2 starts at byte 6. FindFolded relies on this spacing.
    bucket.keys.reserve(bucket.entries.size() * length);
    for (int entry : bucket.entries)
      for (char c : GetKey(entry)) bucket.keys.push_back(FoldAscii(c));
  }
  // Runs backwards so that, among equal one-character keys, the first entry is written last and
  // wins, as it does for longer keys.
  if (built->byLength.size() > 1)
    for (size_t k = built->byLength[1].entries.size(); k-- > 0;)
      built->single[static_cast<unsigned char>(built->byLength[1].keys[k])] = built->byLength[1].entries[k];
  built->maxLength = built->byLength.empty() ? 0 : static_cast<int>(built->byLength.size()) - 1;
  LengthIndex* p = built.release();
  // The release order publishes the finished contents together with the pointer, for readers that
  // load it without taking the lock.
  index_.store(p, std::memory_order_release);
  return *p;
}

// The entry numbers come in key order. The span stays valid until the list changes; a length no
// key has gives an empty one.
std::span<const int> TLexemList::GetLexemsOfLength(int length) const {
  const LengthIndex& index = Index();
  if (length <= 0 || static_cast<size_t>(length) >= index.byLength.size()) return {};
  return index.byLength[length].entries;
}

namespace {
// memcmp for the few bytes of a key, without the call.
inline int CompareBytes(const char* a, const char* b, size_t n) noexcept {
  // Compares as unsigned bytes. The binary search in FindFolded works only if CompareKeys sorted
  // the bucket in this same order.
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return 0;
}
}  // namespace

// Expects text that already went through FoldAscii; lower-case letters would miss. Returns the
// entry's number in the list, not its value, or -1.
int TLexemList::FindFolded(const char* folded, size_t length) const {
  const LengthIndex& index = Index();
  // One-character lexemes, the usual case for symbols, are answered from a table without
  // searching.
  if (length == 1) return index.single[static_cast<unsigned char>(folded[0])];
  if (length == 0 || length >= index.byLength.size()) return -1;
  const Bucket& bucket = index.byLength[length];
  int low = 0, high = static_cast<int>(bucket.entries.size()) - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int c = CompareBytes(bucket.keys.data() + static_cast<size_t>(middle) * length, folded, length);
    if (c == 0) {
      // The first of equal keys, as the list's own search finds it.
      while (middle > 0 &&
             CompareBytes(bucket.keys.data() + static_cast<size_t>(middle - 1) * length, folded, length) == 0)
        --middle;
      return bucket.entries[middle];
    }
    if (c < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return -1;
}

int TLexemList::FindLexem(std::string_view text) const {
  // Leaves before any folding when no key can be that long, which settles long identifiers
  // cheaply.
  if (text.empty() || text.size() > static_cast<size_t>(MaxLength())) return -1;
  // The stack buffer spares an allocation for ordinary words; longer text takes the std::string
  // path with the same result.
  char folded[256];
  if (text.size() > sizeof folded) {
    std::string large(text);
    for (char& c : large) c = FoldAscii(c);
    return FindFolded(large.data(), large.size());
  }
  for (size_t i = 0; i < text.size(); ++i) folded[i] = FoldAscii(text[i]);
  return FindFolded(folded, text.size());
}

void TLexemList::AddLexems(std::initializer_list<std::pair<const char*, int32_t>> entries) {
  // Appends everything first and sorts once at the end; the lookup itself does not need this
  // order, since BuildIndex sorts each bucket.
  for (const auto& [key, value] : entries) Insert(GetCount(), key, value);
  Sort();
}

// --- TClauseList -------------------------------------------------------------

int TClauseList::IndexOf(int32_t code) const noexcept {
  // The position found doubles as the clause's rank, so a code should be listed once; a repeated
  // one ranks at its first place.
  for (size_t i = 0; i < codes_.size(); ++i)
    if (codes_[i] == code) return static_cast<int>(i);
  return -1;
}

int32_t TClauseList::Items(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return codes_[static_cast<size_t>(index)];
}

// --- Tables ------------------------------------------------------------------

void InitParserTables() { Tables(); }
const TLexemList& CommonSymbolLexems() { return Tables().commonSymbols; }
const TLexemList& CommonKeywordLexems() { return Tables().commonKeywords; }
const TLexemList& SQLSymbolLexems() { return Tables().sqlSymbols; }
const TLexemList& SQLKeywordLexems() { return Tables().sqlKeywords; }
const TClauseList& SQLClauseLexems() { return Tables().sqlClauses; }

// --- Streams -----------------------------------------------------------------

int64_t TStdParserStream::Read(uint8_t* buffer, int64_t count) {
  if (count <= 0) return 0;
  stream_.read(reinterpret_cast<char*>(buffer), count);
  int64_t got = stream_.gcount();
  // Reading up to the end sets eofbit and failbit, and with failbit set tellg would report -1.
  // Both are cleared so that Position and Remaining keep working; badbit stays set.
  if (stream_.eof()) stream_.clear(stream_.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
  return got;
}

int64_t TStdParserStream::Position() const { return static_cast<int64_t>(stream_.tellg()); }

void TStdParserStream::Seek(int64_t position) {
  // The state is cleared first because seekg does nothing on a stream whose failbit is set.
  stream_.clear();
  stream_.seekg(position);
}

// Measures by moving to the end and back, so the read position is unchanged afterwards. Returns -1
// when the stream cannot tell its position, which the parser's constructor turns into
// kUnknownSize.
int64_t TStdParserStream::Remaining() const {
  std::streampos here = stream_.tellg();
  if (here < 0) return -1;
  stream_.seekg(0, std::ios::end);
  std::streampos end = stream_.tellg();
  stream_.seekg(here);
  if (end < 0) return -1;
  return static_cast<int64_t>(end - here);
}

// --- TParser: construction and state ----------------------------------------

TParser::TParser(std::string_view text) {
  InitText(text);
  TParser::InitParser();
}

TParser::TParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize) {
  stream_ = &stream;
  // No encoding given means UTF-8. The kind found below decides how DecodeBlock cuts a block:
  // UTF-8 bytes are copied as they are, everything else is converted through encoding_.
  encoding_ = encoding ? encoding : &Encoding::UTF8();
  if (dynamic_cast<const UTF8Encoding*>(encoding_))
    decoding_ = Decoding::Utf8;
  else if (dynamic_cast<const BigEndianUnicodeEncoding*>(encoding_))
    decoding_ = Decoding::Utf16BE;
  else if (dynamic_cast<const UnicodeEncoding*>(encoding_))
    decoding_ = Decoding::Utf16LE;
  else
    decoding_ = Decoding::Other;
  // With at least 8 bytes there is still room for new input after the few bytes of a cut character
  // carried over from the previous block.
  blockSize_ = static_cast<size_t>(std::max(blockSize, 8));
  byteBuf_.resize(blockSize_);
  // Parsing may begin in the middle of a stream; ResetStream seeks back to this place, not to 0.
  streamStart_ = stream.Position();
  size_ = size >= 0 ? size : stream.Remaining();
  if (size_ < 0) size_ = kUnknownSize;
  TParser::InitParser();
}

TParser::~TParser() = default;

void TParser::InitText(std::string_view text) {
  text_ = text;
  // Positions count from 1, and the whole text is a single block. Valid positions are 1 to limit_,
  // and limit_ + 1 means the end was reached.
  blockStart_ = 1;
  blockLen_ = static_cast<int64_t>(text.size());
  limit_ = blockLen_;
  totalLength_ = blockLen_;
}

void TParser::InitParser() {
  symbolLexems_ = &CommonSymbolLexems();
  keywordLexems_ = &CommonKeywordLexems();
  CommentBegin = "/*";
  CommentEnd = "*/";
  DecimalSeparator = '.';  // the process's default format settings
  SkipBlanks = true;
  UppercaseKeywords = true;
  KeepQuotes = false;
  // Only marks the classes as missing. While a base constructor runs, virtual calls do not reach
  // the derived class yet, so the sampling waits for the first ReadLexem.
  classesBuilt_ = false;
  ResetPosition();
}

void TParser::ResetPosition() {
  // Positions start at 1 but lines at 0. Current and previous values are set alike, so a Back
  // before any read stays at the start.
  pos_ = prevPos_ = lineStart_ = prevLineStart_ = blockStart_ = 1;
  line_ = prevLine_ = 0;
  DialectState = prevDialectState_ = 0;
  streamOffset_ = 0;
  prevScanAbs_ = 0;
  if (stream_) ResetStream();
  lastCode_ = LexBlank;
  lastText_ = {};
  lexStart_ = -1;
  lexLength_ = 0;
  foundSymbol_ = -1;
}

void TParser::ResetStream() {
  // Seeks only when something was read, so a stream that cannot seek still works for a single
  // pass.
  if (bytesRead_ > 0) stream_->Seek(streamStart_);
  bytesRead_ = 0;
  bytesLeft_ = size_;
  // The strings are kept for their capacity; ReadBlock takes them again instead of allocating.
  for (std::string& b : storedBlocks_) spareBlocks_.push_back(std::move(b));
  storedBlocks_.clear();
  block_.clear();
  text_ = {};
  blockLen_ = 0;
  carried_ = 0;
  streamEnded_ = false;
  // A byte count standing in for a character count. ReadBlock corrects it block by block, so
  // limit_ is an upper estimate until the end has been read.
  totalLength_ = size_;
  limit_ = totalLength_;
}

// Asks the virtual predicates about each of the 256 byte values, so that ReadLexem needs a table
// lookup and no virtual call per character.
void TParser::SampleCharClasses(uint8_t* table) const {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    uint8_t k = 0;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') k |= kBlank;
    if (IsAlphaChar(c)) k |= kAlpha;
    if (IsDigitChar(c)) k |= kDigit;
    if (IsSymbolChar(c)) k |= kSymbol;
    // A character can carry several bits: in TSQLParser '#' and '$' are both letters and symbols.
    // The order of tests in ReadLexem then decides what they start.
    if ((k & (kAlpha | kDigit)) || c == '$') k |= kIdentTail;
    table[i] = k;
  }
}

namespace {

// The shared tables, one per parser class; never freed, so a parser that
// outlives static destruction still reads a valid table.
struct TClassTable {
  const std::type_info* Type;
  uint8_t Table[256];
};
std::mutex& ClassTablesLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<TClassTable*>& ClassTables() {
  static auto* tables = new std::vector<TClassTable*>;
  return *tables;
}
const TProcessLockEntry kClassTablesLockEntry(ClassTablesLock(), TProcessLockRank::ParserClassTables);
ZQ_MAKE_AT_LOAD(kClassTablesMade, ClassTables());

}  // namespace

// Sampling costs three virtual calls per character, more than scanning a
// statement: a statement's lexer, made anew for each text, only looks up
// its class's table.
void TParser::BuildCharClasses() {
  // The shared table assumes that all objects of one class classify alike. A parser whose
  // predicates depend on its own settings needs ownClasses_, or it would read, or leave behind,
  // another object's answers.
  if (ownClasses_) {
    if (!ownTable_) ownTable_ = std::make_unique<uint8_t[]>(256);
    SampleCharClasses(ownTable_.get());
    classes_ = ownTable_.get();
    classesBuilt_ = true;
    return;
  }
  // Yields the most derived class, so a subclass gets a table of its own even if it overrides no
  // predicate.
  const std::type_info& type = typeid(*this);
  std::lock_guard<std::mutex> guard(ClassTablesLock());
  std::vector<TClassTable*>& tables = ClassTables();
  auto it = std::find_if(tables.begin(), tables.end(), [&](const TClassTable* t) { return *t->Type == type; });
  if (it == tables.end()) {
    // Each table is a separate allocation: growing the vector moves pointers only, and the
    // classes_ pointers of live parsers stay valid.
    auto* t = new TClassTable{&type, {}};
    // Runs under the lock, so no other parser finds a half-filled table. A predicate must
    // therefore not start a parser itself, as that would wait for the same lock.
    SampleCharClasses(t->Table);
    it = tables.insert(tables.end(), t);
  }
  classes_ = (*it)->Table;
  classesBuilt_ = true;
}

// --- Character classes -------------------------------------------------------

bool TParser::IsSymbolChar(char c) const {
  unsigned char u = static_cast<unsigned char>(c);
  // The gap at 95 is '_', which counts as a letter. The range up to 127 takes in DEL as well.
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) || u == 96 || (u >= 123 && u <= 127);
}

bool TParser::IsAlphaChar(char c) const {
  unsigned char u = static_cast<unsigned char>(c);
  // Every byte of a multi-byte UTF-8 character is 128 or more, so names with such characters stay
  // in one identifier.
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 128;
}

bool TParser::IsDigitChar(char c) const { return c >= '0' && c <= '9'; }
bool TParser::IsStringQuote(char c) const { return c == '"' || c == '\''; }
bool TParser::IsIdentQuote(char) const { return false; }
// At the last character Ch yields 0 for the next position, so a lone '/' there stays a symbol.
bool TParser::IsLineCommentStart(char c, int64_t pos) { return c == '/' && Ch(pos + 1) == '/'; }
// Hook for derived classes. An override that returns true must have moved pos_ past the comment,
// because ReadLexem takes the comment's length from pos_.
bool TParser::ScanDialectComment(char, int64_t) { return false; }

// --- Character access --------------------------------------------------------

char TParser::SlowCh(int64_t pos) {
  // Outside the text the result is 0, which a real NUL character yields too. That is why the
  // scanning loops also compare pos_ with limit_.
  if (pos < 1 || pos > limit_ || !stream_) return 0;
  while (pos >= blockStart_ + blockLen_) {
    if (!ReadBlock()) return 0;
  }
  // Tested again because decoding a block can lower limit_ below the estimate that passed the
  // first test.
  if (pos > limit_) return 0;
  if (pos >= blockStart_) return text_[static_cast<size_t>(pos - blockStart_)];
  // Looking back: the stored blocks cover the positions from 1 up to blockStart_ without gaps, so
  // adding up their sizes finds the right one.
  int64_t start = 1;
  for (const std::string& b : storedBlocks_) {
    int64_t size = static_cast<int64_t>(b.size());
    if (pos < start + size) return b[static_cast<size_t>(pos - start)];
    start += size;
  }
  throw Exception("Parser cannot get the stored char");
}

// Makes the next decoded block current. The sequence is: store the old block, read after the
// carried bytes, decode whole characters, carry the rest, then correct the length.
bool TParser::ReadBlock() {
  if (streamEnded_) return false;
  if (blockLen_ > 0) {
    blockStart_ += blockLen_;
    // The old block is kept because Back can return into it and the current lexeme may have begun
    // there.
    storedBlocks_.push_back(std::move(block_));
  }
  if (!spareBlocks_.empty()) {
    block_ = std::move(spareBlocks_.back());
    spareBlocks_.pop_back();
  }
  block_.clear();

  int64_t want = static_cast<int64_t>(blockSize_ - carried_);
  if (want > bytesLeft_) want = bytesLeft_;
  int64_t got = want > 0 ? stream_->Read(byteBuf_.data() + carried_, want) : 0;
  if (got < 0) got = 0;
  bytesLeft_ -= got;
  bytesRead_ += got;
  // A short read counts as the end of the stream, so a TParserStream must deliver the full count
  // as long as it has data.
  bool atEnd = bytesLeft_ <= 0 || got < want;
  size_t available = carried_ + static_cast<size_t>(got);
  size_t used = DecodeBlock(available, atEnd);
  carried_ = available - used;
  // Source and target can overlap, hence memmove.
  if (carried_ > 0) std::memmove(byteBuf_.data(), byteBuf_.data() + used, carried_);
  // Replaces the bytes just used by the characters they became: with 1000 bytes estimated, a block
  // of 100 bytes that decodes to 50 characters leaves 950.
  totalLength_ += static_cast<int64_t>(block_.size()) - static_cast<int64_t>(used);
  if (atEnd) {
    streamEnded_ = true;
    // At the end the length is known exactly: characters dropped, characters in earlier blocks,
    // and this block.
    totalLength_ = streamOffset_ + blockStart_ - 1 + static_cast<int64_t>(block_.size());
  }
  // Positions are relative to the text still held, while totalLength_ counts from the start of the
  // stream.
  limit_ = totalLength_ - streamOffset_;
  text_ = block_;
  blockLen_ = static_cast<int64_t>(block_.size());
  return blockLen_ > 0;
}

// Appends the decoded characters to block_ and returns how many bytes that took. At the end of the
// stream an incomplete character is decoded as it stands, since nothing more can complete it.
size_t TParser::DecodeBlock(size_t available, bool atEnd) {
  const uint8_t* bytes = byteBuf_.data();
  size_t used = available;
  switch (decoding_) {
    case Decoding::Utf8:
      if (!atEnd) used -= Utf8IncompleteTailLength(bytes, available);
      block_.append(reinterpret_cast<const char*>(bytes), used);
      return used;
    case Decoding::Utf16LE:
    case Decoding::Utf16BE:
      if (!atEnd) used = Utf16WholePrefix(bytes, available, decoding_ == Decoding::Utf16BE);
      break;
    case Decoding::Other:  // a code page: single-byte ones never cut a character
      break;
  }
  if (used > 0) block_ += encoding_->GetAnsiString(byteBuf_, 0, static_cast<int>(used));
  return used;
}

// Frees stored blocks that end before the previous scan began. This keeps memory bounded by the
// lexeme sizes and not by the length of the stream.
void TParser::DropStoredBlocks() {
  int64_t dropped = 0;
  size_t n = 0;
  // With a block of 8 characters and prevPos_ at 9, the block covers positions 1 to 8 and can go;
  // with prevPos_ at 8 it must stay.
  while (n < storedBlocks_.size() && 1 + dropped + static_cast<int64_t>(storedBlocks_[n].size()) <= prevPos_) {
    dropped += static_cast<int64_t>(storedBlocks_[n].size());
    ++n;
  }
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) {
    storedBlocks_[i].clear();
    spareBlocks_.push_back(std::move(storedBlocks_[i]));
  }
  storedBlocks_.erase(storedBlocks_.begin(), storedBlocks_.begin() + static_cast<ptrdiff_t>(n));
  // Each stored position moves down by the same amount and streamOffset_ takes up the difference.
  // A new position field must be added here; lexStart_ is left out because ReadLexem resets it
  // right afterwards.
  prevPos_ -= dropped;
  pos_ -= dropped;
  lineStart_ -= dropped;
  prevLineStart_ -= dropped;
  blockStart_ -= dropped;
  streamOffset_ += dropped;
  limit_ = totalLength_ - streamOffset_;
}

std::string_view TParser::GetStoredText(int64_t start, int64_t length) {
  // A stream lexeme reaching back into stored blocks.
  scratch_.clear();
  int64_t at = 1;
  int64_t end = start + length;
  // Copies the part of each piece that lies inside the range. With a stored "SELE" and a current
  // "CT a", start 1 and length 6 collect "SELE" and then "CT". The result lives in scratch_ until
  // the next call.
  auto take = [&](std::string_view piece) {
    int64_t pieceEnd = at + static_cast<int64_t>(piece.size());
    int64_t from = std::max(start, at), to = std::min(end, pieceEnd);
    if (from < to) scratch_.append(piece.substr(static_cast<size_t>(from - at), static_cast<size_t>(to - from)));
    at = pieceEnd;
  };
  for (const std::string& b : storedBlocks_) take(b);
  take(text_);
  return scratch_;
}

bool TParser::StartsWithAt(int64_t pos, std::string_view s) {
  // The limit is checked after Ch, since fetching the character may read a block and change
  // limit_. An empty s matches anywhere.
  for (size_t i = 0; i < s.size(); ++i)
    if (Ch(pos + static_cast<int64_t>(i)) != s[i] || pos + static_cast<int64_t>(i) > limit_) return false;
  return true;
}

void TParser::PassLineBreak() {
  // CR, LF and CR LF each count as one break, and CountLine receives the first position of the new
  // line.
  if (Ch(pos_) == '\r') {
    ++pos_;
    if (Ch(pos_) == '\n') ++pos_;
  } else {
    ++pos_;
  }
  CountLine(pos_);
}

[[noreturn]] void TParser::RaiseUnknownSymbol(char c) {
  static const char hex[] = "0123456789ABCDEF";
  unsigned char u = static_cast<unsigned char>(c);
  std::string message = "Parser: The unknown symbol $";
  message += hex[u >> 4];
  message += hex[u & 15];
  message += "  '";
  message += c;
  message += '\'';
  throw Exception(std::move(message));
}

int TParser::FindInLexemList(int64_t start, int length, const TLexemList& list) {
  // Lengths no entry can have are refused before any character is fetched, which on a stream might
  // mean reading a block.
  if (length <= 0 || length > list.MaxLength()) return -1;
  char folded[256];
  if (static_cast<size_t>(length) > sizeof folded) {
    // Characters go through Ch and not through text_, because a lexeme may straddle two stream
    // blocks.
    std::string large(static_cast<size_t>(length), '\0');
    for (int i = 0; i < length; ++i) large[static_cast<size_t>(i)] = FoldAscii(Ch(start + i));
    return list.FindFolded(large.data(), large.size());
  }
  for (int i = 0; i < length; ++i) folded[i] = FoldAscii(Ch(start + i));
  return list.FindFolded(folded, static_cast<size_t>(length));
}

// --- Quoted strings ----------------------------------------------------------

void TParser::ScanToQuote(char quote) {
  // The fast scan does not look at line breaks, and it needs the whole text in one block. Both
  // scans stop on the quote itself, or at limit_ + 1 when there is none.
  if (CountLinesInStrings || stream_)
    ScanToQuoteCountingLines(quote);
  else
    ScanToQuoteFast(quote);
}

void TParser::ScanToQuoteCountingLines(char quote) {
  for (;;) {
    char c = Ch(pos_);
    if (pos_ > limit_ || c == quote) return;
    if (c == '\\' && escapesActive_) {
      ++pos_;
      if (pos_ > limit_) return;
      c = Ch(pos_);
      // An escaped ordinary character is skipped, a quote included. An escaped line break falls
      // through to the code below so that the line is still counted.
      if (c != '\r' && c != '\n') {
        ++pos_;
        continue;
      }
    }
    if (c == '\r' || c == '\n')
      PassLineBreak();
    else
      ++pos_;
  }
}

void TParser::ScanToQuoteFast(char quote) {
  if (stream_) return ScanToQuoteCountingLines(quote);
  const char* base = text_.data();
  const int64_t from = pos_;
  for (;;) {
    if (pos_ > limit_) return;
    // Position p is byte p - 1 of the text; the length runs up to and including limit_.
    const void* hit = std::memchr(base + (pos_ - 1), quote, static_cast<size_t>(limit_ - pos_ + 1));
    if (!hit) {
      pos_ = limit_ + 1;
      return;
    }
    pos_ = static_cast<const char*>(hit) - base + 1;
    if (!escapesActive_) return;
    // An odd run of backslashes before the quote escapes it.
    int64_t backslashes = 0;
    while (pos_ - 1 - backslashes >= from && base[pos_ - 2 - backslashes] == '\\') ++backslashes;
    // In \' the single backslash escapes the quote, while in \\' the pair stands for itself and
    // the quote closes. The bound at from keeps backslashes before the string's content out of the
    // count.
    if ((backslashes & 1) == 0) return;
    ++pos_;
  }
}

// For 'ab' at position 5, close is 8: without KeepQuotes the lexeme is position 6, length 2; with
// it, position 5, length 4. A doubled quote is not joined: 'it''s' comes out as two strings.
int32_t TParser::ReadString(char quote) {
  const int64_t start = pos_;
  ++pos_;
  // Escapes apply to string literals only. ReadLexem uses ScanToQuote for quoted identifiers too,
  // so the flag must be off again on every way out, including an exception from the stream.
  escapesActive_ = BackslashEscapes;
  try {
    ScanToQuote(quote);
  } catch (...) {
    escapesActive_ = false;
    throw;
  }
  escapesActive_ = false;
  const int64_t close = pos_;
  // An unclosed string runs to the end of the text without an error; pos_ is then already past the
  // last character.
  if (pos_ <= limit_) ++pos_;
  if (KeepQuotes) {
    lexStart_ = start;
    lexLength_ = pos_ - start;
  } else {
    lexStart_ = start + 1;
    lexLength_ = close - start - 1;
  }
  return LexString;
}

int32_t TParser::ReadQString() {
  // pos_ is at the quote after the letter q.
  const int64_t start = pos_ - 1;
  const char quote = Ch(pos_);
  ++pos_;
  char open = Ch(pos_);
  // Any character other than the four brackets closes itself, as in q'!text!'.
  char close = open;
  switch (open) {
    case '(': close = ')'; break;
    case '<': close = '>'; break;
    case '[': close = ']'; break;
    case '{': close = '}'; break;
    default: break;
  }
  if (pos_ <= limit_) ++pos_;
  for (;;) {
    char c = Ch(pos_);
    if (pos_ > limit_) break;
    // The delimiter ends the string only with the quote right behind it, so both may occur alone
    // inside.
    if (c == close && Ch(pos_ + 1) == quote && pos_ + 1 <= limit_) {
      pos_ += 2;
      break;
    }
    if (c == '\r' || c == '\n')
      PassLineBreak();
    else
      ++pos_;
  }
  const int64_t whole = pos_ - start;
  if (KeepQuotes) {
    lexStart_ = start;
    lexLength_ = whole;
  } else if (whole <= 5) {
    lexStart_ = start;
    lexLength_ = 0;
  } else {
    // Three characters precede the content and two follow it: q'[it's]' has 9 characters, so 4
    // remain from start + 3. The form q'[]' has 5 and is empty.
    lexStart_ = start + 3;
    lexLength_ = whole - 5;
  }
  return LexString;
}

int32_t TParser::ReadDollarString() {
  // pos_ is at "$"; the tag runs to the next "$" over identifier characters.
  const int64_t start = pos_;
  int64_t p = pos_ + 1;
  while (p <= limit_ && Ch(p) != '$' && (Class(Ch(p)) & (kAlpha | kDigit))) ++p;
  // LexEnd here means "no match". Since pos_ has not moved, ReadLexem can go on and read the '$'
  // as a symbol.
  if (p > limit_ || Ch(p) != '$') return LexEnd;  // not a dollar-quoted string
  const int64_t tagLength = p - start + 1;
  // A copy is needed: the view may point into a block or scratch buffer that reading the body
  // replaces.
  std::string tag(GetText(start, tagLength));
  pos_ = p + 1;
  const int64_t bodyStart = pos_;
  int64_t bodyEnd = -1;
  for (;;) {
    char c = Ch(pos_);
    if (pos_ > limit_) break;
    if (c == '$' && StartsWithAt(pos_, tag)) {
      bodyEnd = pos_;
      pos_ += tagLength;
      break;
    }
    if (c == '\r' || c == '\n')
      PassLineBreak();
    else
      ++pos_;
  }
  // Without a closing tag the body extends to the end of the text. For $a$x$a$ at position 1, the
  // body starts at 4 and ends before 5, which leaves "x".
  if (bodyEnd < 0) bodyEnd = pos_;
  if (KeepQuotes) {
    lexStart_ = start;
    lexLength_ = pos_ - start;
  } else {
    lexStart_ = bodyStart;
    lexLength_ = bodyEnd - bodyStart;
  }
  return LexString;
}

// Finds the longest listed symbol at this place. Misses on the way do not stop the search: with
// "<" and "<=>" listed, the text "<=>" matches whole although "<=" is unknown.
int32_t TParser::ReadSymbol() {
  const int64_t start = pos_;
  const int maxLength = symbolLexems_ ? symbolLexems_->MaxLength() : 0;
  int best = -1, bestLength = 0;
  if (maxLength > 0) {
    int length = 1;
    int index = symbolLexems_->FindChar(FoldAscii(Ch(start)));
    if (index >= 0) best = index, bestLength = length;
    while (length < maxLength && (Class(Ch(start + length)) & kSymbol) && start + length <= limit_) {
      ++length;
      index = FindInLexemList(start, length, *symbolLexems_);
      if (index >= 0) best = index, bestLength = length;
    }
  }
  lexStart_ = start;
  if (best >= 0) {
    foundSymbol_ = best;
    lexLength_ = bestLength;
    // Goes back to the end of the best match; characters that were only tried are read again as
    // the next lexeme.
    pos_ = start + bestLength;
    return symbolLexems_->GetValue(best);
  }
  lexLength_ = 1;
  pos_ = start + 1;
  return LexSymbol;
}

// --- Comments ----------------------------------------------------------------

void TParser::ScanLineComment() {
  for (;;) {
    char c = Ch(pos_);
    // The line break stays unread, so the blank loop in ReadLexem counts the line and the
    // comment's text does not include it.
    if (pos_ > limit_ || c == '\n') return;
    if (c == '\r' && !LineCommentsEndAtLF) return;
    ++pos_;
  }
}

void TParser::ScanBlockComment() {
  if (CommentEnd.empty()) {  // nothing can close it
    pos_ = limit_ + 1;
    return;
  }
  const char end0 = CommentEnd[0];
  for (;;) {
    char c = Ch(pos_);
    if (pos_ > limit_) return;
    // Breaks inside the comment go through PassLineBreak to keep the line numbers right. The first
    // CommentEnd closes it, so comments do not nest; an unclosed one runs to the end.
    if (c == '\r' || c == '\n') {
      PassLineBreak();
    } else if (c == end0 && StartsWithAt(pos_, CommentEnd)) {
      pos_ += static_cast<int64_t>(CommentEnd.size());
      return;
    } else {
      ++pos_;
    }
  }
}

// --- The tokenizer -----------------------------------------------------------

int32_t TParser::ReadLexem() {
  // Each call scans one lexeme and describes it by lexStart_, lexLength_ and foundSymbol_.
  // GetNextCode turns that into text and keywords. The classes are built here because the object
  // is complete by now.
  if (!classesBuilt_) BuildCharClasses();
  if (stream_) DropStoredBlocks();
  // Must come before prevPos_ is overwritten: it keeps where the scan before this one began, which
  // the clause routines need to step back over a final semicolon.
  prevScanAbs_ = PrevPos();
  // This is the end of the previous lexeme, in front of any blanks or comments skipped below. Back
  // returns to it, and the clause routines use it as the end of the text before.
  prevPos_ = pos_;
  prevLine_ = line_;
  prevLineStart_ = lineStart_;
  prevDialectState_ = DialectState;
  lexStart_ = -1;
  lexLength_ = 0;
  foundSymbol_ = -1;

  for (;;) {
    if (pos_ > limit_) {
      lexStart_ = -1;
      lexLength_ = 0;
      return LexEnd;
    }

    // Blanks.
    const int64_t blankStart = pos_;
    for (;;) {
      char c = Ch(pos_);
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\r' || c == '\n') {
        PassLineBreak();
      } else {
        break;
      }
    }
    if (pos_ > blankStart) {
      lexStart_ = blankStart;
      lexLength_ = pos_ - blankStart;
      if (!SkipBlanks) return LexBlank;
    }
    // The limit may have dropped while blanks were read from a stream, so the end is tested again.
    if (pos_ > limit_) {
      lexStart_ = -1;
      lexLength_ = 0;
      return LexEnd;
    }

    const char c = Ch(pos_);
    const int64_t start = pos_;

    // Comments.
    bool comment = false;
    // Asked before the general comment test, so a derived class can treat text that begins like an
    // ordinary comment in its own way.
    if ((c == '/' || c == '*') && ScanDialectComment(c, pos_)) {
      comment = true;
    } else if (!NoLineComments && IsLineCommentStart(c, pos_)) {
      ScanLineComment();
      comment = true;
    } else if (!CommentBegin.empty() && c == CommentBegin[0] && StartsWithAt(pos_, CommentBegin)) {
      ScanBlockComment();
      comment = true;
    }
    if (comment) {
      lexStart_ = start;
      lexLength_ = pos_ - start;
      if (!SkipComments) return LexComment;
      // Starts over without touching prevPos_, so Back also returns to the place before a skipped
      // comment.
      continue;
    }

    const uint8_t k = Class(c);
    // Letters are tested before symbols; a character that is both, such as '#' in TSQLParser,
    // starts an identifier.
    if (k & kAlpha) {
      ++pos_;
      if (!stream_) {  // the whole text is one block: scan it directly
        const size_t n = static_cast<size_t>(blockLen_);
        // pos_ already stands after the first letter, so its 0-based index is pos_ - 1.
        size_t j = static_cast<size_t>(pos_ - 1);
        while (j < n && (classes_[static_cast<uint8_t>(text_[j])] & kIdentTail)) ++j;
        pos_ = static_cast<int64_t>(j) + 1;
      } else {
        while (Class(Ch(pos_)) & kIdentTail) ++pos_;
      }
      // Applies to a lone q directly followed by a quote; a longer name ending in q has moved pos_
      // further and stays an identifier.
      if (QQuoteStrings && pos_ == start + 1 && (c == 'q' || c == 'Q') && pos_ <= limit_ && IsStringQuote(Ch(pos_)))
        return ReadQString();
      lexStart_ = start;
      lexLength_ = pos_ - start;
      return LexIdentifier;
    }

    if (k & kDigit) {
      ++pos_;
      while (Class(Ch(pos_)) & kDigit) ++pos_;
      // The separator belongs to the number only when a digit follows: "1.5" is one lexeme, while
      // "1." gives "1" and then ".". Exponents are not read, so "1e5" gives "1" and "e5".
      if (Ch(pos_) == DecimalSeparator && pos_ < limit_ && (Class(Ch(pos_ + 1)) & kDigit)) {
        pos_ += 2;
        while (Class(Ch(pos_)) & kDigit) ++pos_;
      }
      lexStart_ = start;
      lexLength_ = pos_ - start;
      return LexNumber;
    }

    if (k & kSymbol) {
      if (IsStringQuote(c)) return ReadString(c);
      if (IsIdentQuote(c)) {
        ++pos_;
        ScanToQuote(c);
        if (pos_ <= limit_) ++pos_;
        // Quoted identifiers keep their quotes whatever KeepQuotes says, so GetNextCode does not
        // mistake a quoted "SELECT" for the keyword.
        lexStart_ = start;
        lexLength_ = pos_ - start;
        return LexIdentifier;
      }
      // A '$' before a digit, as in $1, is left to ReadSymbol.
      if (DollarQuoteStrings && c == '$' && pos_ < limit_ && !(Class(Ch(pos_ + 1)) & kDigit)) {
        int32_t code = ReadDollarString();
        if (code != LexEnd) return code;
      }
      return ReadSymbol();
    }

    // Reached by characters without any class, with the standard predicates control characters
    // other than tab, CR and LF.
    RaiseUnknownSymbol(c);
  }
}

int32_t TParser::GetNextCode() {
  // For a listed symbol the text comes from the list, otherwise from the source. The text is a
  // view that a later read may invalidate; GetNext copies it for callers that keep it.
  int32_t code = ReadLexem();
  std::string_view text;
  if (foundSymbol_ >= 0)
    text = symbolLexems_->GetKey(foundSymbol_);
  else if (lexLength_ > 0)
    text = GetText(lexStart_, lexLength_);
  if (code == LexIdentifier && !noKeywords_ && keywordLexems_) {
    int index = keywordLexems_->FindLexem(text);
    if (index >= 0) {
      code = keywordLexems_->GetValue(index);
      // "select" is handed out as "SELECT", which lets IsExclusion compare keywords by plain
      // equality.
      if (UppercaseKeywords) text = keywordLexems_->GetKey(index);
    }
  }
  lastCode_ = code;
  lastText_ = text;
  return code;
}

int32_t TParser::GetNext(std::string& text) {
  int32_t code = GetNextCode();
  text.assign(lastText_);
  return code;
}

int32_t TParser::GetNextWithoutKeywords(std::string& text) {
  // The destructor puts the earlier value back even when GetNext throws, and it restores what was
  // set before rather than plain false.
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{noKeywords_, noKeywords_};
  noKeywords_ = true;
  return GetNext(text);
}

void TParser::Back() {
  // Goes back one scan only; a second call in a row changes nothing. The last code and text stay
  // those of the lexeme being returned.
  pos_ = prevPos_;
  line_ = prevLine_;
  lineStart_ = prevLineStart_;
  DialectState = prevDialectState_;
}

int32_t TParser::ToLexem(int32_t code, bool outsideBrackets) {
  int depth = 0;
  for (;;) {
    int32_t c = GetNextCode();
    if (c == LexEnd) return LexEnd;
    // Compared before the brackets are counted, so a bracket can itself be the lexeme looked for.
    if (c == code && (!outsideBrackets || depth == 0)) return c;
    if (c == lxLeftBracket)
      ++depth;
    else if (c == lxRightBracket)
      --depth;
  }
}

int32_t TParser::ToLexemOf(std::span<const int32_t> codes, bool stopAtUnmatched) {
  int depth = 0;
  for (;;) {
    int32_t c = GetNextCode();
    if (c == LexEnd) return LexEnd;
    if (c == lxLeftBracket) {
      ++depth;
    } else if (c == lxRightBracket) {
      // A negative depth means the bracket that encloses the starting point was closed. Brackets
      // are handled before the list, so listing them in codes has no effect.
      if (--depth < 0 && stopAtUnmatched) return lxRightBracket;
    } else if (depth == 0 && std::find(codes.begin(), codes.end(), c) != codes.end()) {
      return c;
    }
  }
}

int32_t TParser::ToLexemOf(std::initializer_list<int32_t> codes, bool stopAtUnmatched) {
  return ToLexemOf(std::span<const int32_t>(codes.begin(), codes.size()), stopAtUnmatched);
}

bool TParser::FindLexem(std::string_view text) {
  std::string search(text);
  for (char& ch : search) ch = FoldAscii(ch);
  lastText_ = {};  // an earlier view may point into blocks read past now
  for (;;) {
    // Uses ReadLexem directly, so keywords arrive as plain identifiers and can be found by their
    // text. Strings and comments do not match, even with the same content.
    int32_t code = ReadLexem();
    if (code == LexEnd) return false;
    bool match = false;
    std::string_view lexeme;
    if (code == LexIdentifier || code == LexNumber) {
      lexeme = GetText(lexStart_, lexLength_);
      match = lexeme.size() == search.size() &&
              std::equal(lexeme.begin(), lexeme.end(), search.begin(),
                         [](char a, char b) { return FoldAscii(a) == b; });
    } else if (foundSymbol_ >= 0) {
      lexeme = symbolLexems_->GetKey(foundSymbol_);
      match = lexeme == search;
    } else if (code == LexSymbol) {
      lexeme = GetText(lexStart_, lexLength_);
      match = lexeme == search;
    }
    if (match) {
      lastCode_ = code;
      lastText_ = lexeme;
      return true;
    }
  }
}

// --- TSQLParser --------------------------------------------------------------

TSQLParser::TSQLParser(std::string_view text) : TParser(text) { TSQLParser::InitParser(); }

TSQLParser::TSQLParser(TParserStream& stream, const Encoding* encoding, int64_t size, int blockSize)
    : TParser(stream, encoding, size, blockSize) {
  // Runs the set-up a second time, now with the SQL lists; as nothing was read yet, the stream is
  // not sought.
  TSQLParser::InitParser();
}

void TSQLParser::InitParser() {
  // Must come first: it installs the common lists and would overwrite the SQL ones set below.
  TParser::InitParser();
  SetKeywordLexems(&SQLKeywordLexems());
  SetSymbolLexems(&SQLSymbolLexems());
  clauseLexems_ = &SQLClauseLexems();
  DecimalSeparator = '.';
}

bool TSQLParser::IsAlphaChar(char c) const { return TParser::IsAlphaChar(c) || c == '#' || c == '$'; }
bool TSQLParser::IsStringQuote(char c) const { return c == '\''; }
// Makes "name" an identifier that keeps its quotes, whereas the base class reads double quotes as
// a string.
bool TSQLParser::IsIdentQuote(char c) const { return c == '"'; }
bool TSQLParser::IsLineCommentStart(char c, int64_t pos) { return c == '-' && Ch(pos + 1) == '-'; }

bool TSQLParser::IsClauseLexem(int32_t code) const { return clauseLexems_ && clauseLexems_->IndexOf(code) >= 0; }

// Returns 1 when a ranks after b, -1 when before, 0 when equal and -2 when either is not a listed
// clause. ORDER against WHERE gives 1.
int TSQLParser::CompareClauses(int32_t a, int32_t b) const {
  if (!clauseLexems_) return -2;
  int ia = clauseLexems_->IndexOf(a), ib = clauseLexems_->IndexOf(b);
  if (ia < 0 || ib < 0) return -2;
  if (ib < ia) return 1;
  if (ia < ib) return -1;
  return 0;
}

bool TSQLParser::IsJoinLexem(int32_t code) const {
  return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT || code == lxOUTER ||
         code == lxRIGHT;
}

bool TSQLParser::IsNonStringLexem(int32_t code) const { return code != LexString; }
bool TSQLParser::IsSelectModifier(int32_t code) const { return code == lxALL || code == lxDISTINCT; }
bool TSQLParser::IsNullText(std::string_view text) const { return text == "NULL"; }

// --- Clause routines ---------------------------------------------------------

namespace {

// Moves the parser past the statement's SELECT (after a WITH, the SELECT
// that follows it at bracket depth 0); false when there is none.
bool FindSelect(TParser& parser) {
  // Looks at bracket depth 0 only. The SELECTs inside the parentheses of a WITH are passed over,
  // and a statement wrapped whole in brackets is not found.
  int32_t code = parser.ToLexemOf({lxWITH, lxSELECT});
  if (code == lxWITH) code = parser.ToLexem(lxSELECT, true);
  return code == lxSELECT;
}

inline bool IsBlankChar(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The 0-based offset where a clause's text begins: after its keyword (which
// ends at keywordEnd) and the blanks that follow it.
int64_t ClauseTextStart(std::string_view sql, int64_t keywordEnd) {
  while (keywordEnd < static_cast<int64_t>(sql.size()) && IsBlankChar(sql[static_cast<size_t>(keywordEnd)]))
    ++keywordEnd;
  return keywordEnd;
}

bool IsExclusion(const TParser& parser, int32_t code, std::string_view exclusion) {
  // Lets the caller name a word after which a clause keyword is not one: with "DISTINCT", the FROM
  // in "a IS DISTINCT FROM b" is ignored. String literals with that content do not count.
  return !exclusion.empty() && code != LexString && parser.LexemText() == exclusion;
}

std::string GetClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                      std::string_view exclusion, int32_t clauseCode) {
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->SkipComments = skipComments;
  if (!FindSelect(*parser)) return {};
  int depth = 0;
  int64_t start = -1, end = static_cast<int64_t>(sql.size());
  bool afterExclusion = false;
  int32_t prevCode = lxSELECT;
  for (;;) {
    int32_t code = parser->GetNextCode();
    if (code == LexEnd) {
      // The clause ends with the statement's last lexeme, before a final ";".
      end = prevCode == lxSemicolon ? parser->PrevScanPos() : parser->PrevPos();
      break;
    }
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      --depth;
    } else if (depth == 0) {
      if (code == clauseCode) {
        // Takes the first occurrence outside brackets. In "SELECT a FROM t WHERE x" the keyword
        // FROM ends at offset 13 and the text starts at 14.
        if (start < 0 && !afterExclusion) start = ClauseTextStart(sql, parser->CurrPos());
      } else if (parser->IsClauseLexem(code)) {
        // PrevPos is the end of the lexeme before this clause, so the blanks between are left out:
        // in the same example end is 15 and the result is "t".
        end = parser->PrevPos();
        parser->Back();
        break;
      }
    }
    afterExclusion = IsExclusion(*parser, code, exclusion);
    prevCode = code;
  }
  // Also covers a keyword without text, where skipping the blanks may have moved start up to or
  // beyond end.
  if (start < 0 || start >= end) return {};
  return std::string(sql.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string TrimControls(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string GetFromClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                          std::string_view exclusion) {
  return GetClause(sql, parserClass, skipComments, exclusion, lxFROM);
}

std::string GetWhereClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                           std::string_view exclusion) {
  return GetClause(sql, parserClass, skipComments, exclusion, lxWHERE);
}

// Finds where a condition goes and rewrites it with the words it needs there. endPos is a 0-based
// offset, conditionStart is 1-based, and both stay -1 when the statement has no SELECT.
void PrepareAddWhere(std::string_view sql, std::string& condition, TSQLParserClass parserClass, int64_t& endPos,
                     int64_t& conditionStart, std::string_view exclusion, bool skipComments) {
  endPos = conditionStart = -1;
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->SkipComments = skipComments;
  if (!FindSelect(*parser)) return;

  int depth = 0;
  int64_t whereStart = -1;  // 1-based
  bool whereHasText = false, fromSeen = false, afterExclusion = false;
  int32_t prevCode = lxSELECT, code;
  for (;;) {
    code = parser->GetNextCode();
    if (code == LexEnd) break;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      --depth;
    } else if (depth == 0) {
      // Starts over at each WHERE outside brackets, so the last one before the stopping clause
      // counts. The continue keeps the keyword itself from being taken for clause text.
      if (code == lxWHERE && !afterExclusion) {
        whereStart = ClauseTextStart(sql, parser->CurrPos()) + 1;
        whereHasText = false;
        prevCode = code;
        afterExclusion = false;
        continue;
      }
      if (code == lxFROM && !afterExclusion) fromSeen = true;
      // Clause words before FROM do not end the search; WHERE is excluded because it is the clause
      // being extended.
      if (fromSeen && code != lxWHERE && parser->IsClauseLexem(code)) break;
    }
    // Comments show up here when skipComments is off; a WHERE followed by nothing else still
    // counts as empty.
    if (code != LexComment) whereHasText = true;
    afterExclusion = IsExclusion(*parser, code, exclusion);
    prevCode = code;
  }

  endPos = parser->PrevPos();
  // Steps back over the final semicolon, so the condition lands in front of it.
  if (code == LexEnd && prevCode == lxSemicolon) endPos = parser->PrevScanPos();
  const bool afterComment = prevCode == LexComment;
  if (whereStart >= 0 && whereHasText) {
    // The opening bracket is left to AddWhereCondition. "SELECT * FROM t WHERE a=1" with "b=2"
    // gives endPos 25 and conditionStart 23, and the finished text ends in "WHERE (a=1) AND b=2 ".
    conditionStart = whereStart;
    condition = (afterComment ? "\r\n) AND " : ") AND ") + condition + " ";
  } else if (whereStart >= 0) {
    // An empty WHERE clause: the condition becomes its text. A line
    // comment before the place must not swallow it.
    condition = (afterComment ? "\r\n" : " ") + condition;
    // A start behind endPos tells AddWhereCondition that there is no old condition to put in
    // brackets.
    conditionStart = endPos + 1;
  } else {
    condition = "\r\nWHERE " + condition + " ";
    conditionStart = endPos + 1;
  }
}

std::string AddWhereCondition(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                              std::string_view exclusion, bool skipComments) {
  std::string result(sql);
  std::string prepared = TrimControls(condition);
  if (prepared.empty()) return result;
  int64_t endPos, conditionStart;
  PrepareAddWhere(sql, prepared, parserClass, endPos, conditionStart, exclusion, skipComments);
  if (conditionStart == -1) return result;
  // The later place is filled first; inserting the bracket first would shift endPos by one.
  result.insert(static_cast<size_t>(endPos), prepared);
  if (endPos >= conditionStart) result.insert(static_cast<size_t>(conditionStart - 1), 1, '(');
  return result;
}

// Replaces, adds or, with empty fields, removes the ORDER BY of the statement. "SELECT a FROM t
// ORDER BY b;" with "c;d" becomes "SELECT a FROM t ORDER BY c,d;", and with no fields "SELECT a
// FROM t;". A text without SELECT comes back unchanged.
std::string SetOrderByClause(std::string_view sql, std::string_view fields, TSQLParserClass parserClass) {
  std::string list(fields);
  std::replace(list.begin(), list.end(), ';', ',');
  std::string result(sql);

  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  // Blanks are read as lexemes so that the exact place where each run begins is known and the
  // spacing around the clause can be kept.
  parser->SkipBlanks = false;
  parser->SkipComments = true;
  if (!FindSelect(*parser)) return result;

  int depth = 0, caseDepth = 0;
  int64_t pending = -1;  // where the blanks after the last lexeme begin
  int64_t removeStart = -1, removeEnd = -1;
  bool orderFound = false, stopped = false;
  int64_t lastStart = parser->PrevPos(), lastEnd = parser->CurrPos(), beforeLastEnd = lastEnd;
  int32_t lastCode = lxSELECT;

  // The end of the text in front of the current lexeme: where the blanks before it begin, or its
  // own start when there are none.
  auto endBefore = [&](int64_t pendingHere) { return pendingHere >= 0 ? pendingHere : parser->PrevPos(); };
  // Keeps the end of the last two lexemes, because a final semicolon makes the one before it the
  // place to insert after.
  auto remember = [&](int64_t start, int64_t end, int32_t code) {
    beforeLastEnd = lastEnd;
    lastStart = start;
    lastEnd = end;
    lastCode = code;
  };
  for (;;) {
    int32_t code = parser->GetNextCode();
    if (code == LexEnd) break;
    if (code == LexBlank) {
      // Keeps the first start only: blanks on both sides of a skipped comment arrive as separate
      // lexemes but form one gap.
      if (pending < 0) pending = parser->PrevPos();
      continue;
    }
    const int64_t pendingHere = pending;
    pending = -1;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      if (!orderFound && code == lxORDER) {
        const int64_t orderRemoval = endBefore(pendingHere);
        const int64_t orderStart = parser->PrevPos(), orderEnd = parser->CurrPos();
        int32_t next;
        bool blanks = false;
        while ((next = parser->GetNextCode()) == LexBlank) blanks = true;
        if (next != lxBY) {  // not ORDER BY: read that lexeme again
          parser->Back();
          remember(orderStart, orderEnd, code);
          // The blanks after ORDER were consumed while looking for BY, so their start has to be
          // noted by hand before the loop goes on.
          if (blanks) pending = orderEnd;
          continue;
        }
        orderFound = true;
        if (list.empty()) {
          // When removing, the cut begins at the blanks before ORDER. When replacing, it begins
          // after BY and its blanks, so the existing keywords keep their spelling.
          removeStart = orderRemoval;
        } else {
          next = parser->GetNextCode();
          if (next == LexBlank) {
            removeStart = parser->CurrPos();
          } else {
            removeStart = parser->PrevPos();
            // In "ORDER BY(a)" the bracket was read in place of a blank; it is given back so that
            // the depth count sees it.
            parser->Back();
          }
        }
        remember(orderStart, removeStart, lxBY);
        continue;
      }
      bool ends = false;
      if (orderFound) {
        // Keywords between CASE and its END belong to a sort expression and must not end the list;
        // ASC, DESC and FIRST are allowed outside as well.
        if (code == lxCASE) {
          ++caseDepth;
        } else if (code == lxEND && caseDepth > 0) {
          --caseDepth;
        } else if (caseDepth == 0 && code >= lxSQLKeywordFirst && code <= lxSQLKeywordLast && code != lxASC &&
                   code != lxDESC && code != lxFIRST) {
          ends = true;
        }
      }
      // Also ends the search at a clause that ranks after ORDER in the parser's clause list,
      // whether or not an ORDER BY was found.
      if (!ends && parser->IsClauseLexem(code) && parser->CompareClauses(code, lxORDER) == 1) ends = true;
      if (ends) {
        if (orderFound) removeEnd = endBefore(pendingHere);
        stopped = true;
        break;
      }
    }
    remember(parser->PrevPos(), parser->CurrPos(), code);
  }

  const bool endsWithSemicolon = !stopped && lastCode == lxSemicolon;
  if (removeStart >= 0) {
    // Nothing followed the list, so it reaches to the semicolon or to the end of the text,
    // trailing blanks included.
    if (removeEnd < 0) removeEnd = endsWithSemicolon ? lastStart : static_cast<int64_t>(sql.size());
    if (removeEnd < removeStart) removeEnd = removeStart;
    result.erase(static_cast<size_t>(removeStart), static_cast<size_t>(removeEnd - removeStart));
    if (!list.empty()) {
      // "ORDER BY(a)": keep the new list apart from BY.
      if (removeStart > 0 && !IsBlankChar(result[static_cast<size_t>(removeStart - 1)])) list.insert(list.begin(), ' ');
      result.insert(static_cast<size_t>(removeStart), list);
    }
  } else if (!list.empty()) {
    // No ORDER BY was there: the new one goes after the last lexeme read, or after the one before
    // a final semicolon.
    const int64_t place = endsWithSemicolon ? beforeLastEnd : lastEnd;
    std::string text = " ORDER BY " + list;
    // Starts a new line only if the statement already has a CR before this place. Without one,
    // find returns npos, which is larger than any place.
    if (result.find('\r') < static_cast<size_t>(place)) text = "\r\n " + text;
    result.insert(static_cast<size_t>(place), text);
  }
  return result;
}

}  // namespace zq
