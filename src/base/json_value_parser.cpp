// The JSON value parser: Parse and ParseFirst, and the Values the text reader
// (json_text_reader.cpp) reads through. It builds the same values nlohmann's
// parser builds (integers as signed or unsigned by their sign, other numbers
// as doubles, a repeated key keeping its first place and its last value) but
// reads whole runs at a time: a string without escapes is one copy, a number
// one std::from_chars. It also mends what nlohmann would refuse: invalid
// UTF-8 inside strings and unpaired surrogate escapes become U+FFFD, so one
// badly encoded title does not lose a sample.
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_parser_detail.h"
#include "base/word_scan.h"

namespace base::json {
namespace detail {
namespace {

// A cheap fingerprint of a key: its length and some of its bytes, mixed.
uint64_t keyPrint(std::string_view key) {
  const size_t n = key.size();
  uint64_t head, tail;
  if (n >= 8) {
    head = wordscan::LoadWord(key.data());
    tail = wordscan::LoadWord(key.data() + n - 8);
  } else if (n > 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    head = p[0] | (uint64_t{p[n / 2]} << 8);
    tail = p[n - 1];
  } else {
    head = tail = 0;
  }
  return (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ (n * 0x165667B19E3779F9ULL);
}

// True when two of the keys are equal. A record's object has a few dozen
// keys: a 256-bit filter of their fingerprints rules out nearly every pair,
// and only a key whose bit is taken is compared with the keys before it.
bool hasRepeatedKey(const std::string_view* first, const std::string_view* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return false;
  if (n <= 64) {
    uint64_t filter[4] = {};
    for (const std::string_view* k = first; k != last; ++k) {
      const unsigned bit = static_cast<unsigned>(keyPrint(*k) >> 56);
      uint64_t& word = filter[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) {
        for (const std::string_view* e = first; e != k; ++e) {
          if (*e == *k) return true;
        }
      }
      word |= mask;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen(first, last);
  return seen.size() != n;
}

// A member read but not yet placed in its object. Its key is a stretch of the
// text when it needed no decoding, else a stretch of Scratch::keys; either
// way it is copied once, into the object.
struct Member {
  size_t keyOffset;
  size_t keySize;
  bool decodedKey;
  Value value;
};

// Room for the members and items of the containers being read, reused from
// one parse to the next on the same thread: each container collects its
// children here and then moves them into one allocation of the exact size.
struct Scratch {
  std::vector<Value> items;
  std::vector<Member> members;
  std::string keys;  // keys with escapes or mended UTF-8, decoded
  std::vector<std::string_view> keyViews;  // the keys of the object being finished

  void Reset() {
    items.clear();
    members.clear();
    keys.clear();
    // A huge document's room is not kept for the small ones that follow.
    constexpr size_t kKeep = 1024;  // entries: under 100 KB in all, per thread
    if (items.capacity() > kKeep) std::vector<Value>().swap(items);
    if (members.capacity() > kKeep) std::vector<Member>().swap(members);
    if (keys.capacity() > 16 * kKeep) std::string().swap(keys);
    if (keyViews.capacity() > kKeep) std::vector<std::string_view>().swap(keyViews);
  }
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Builds Values: the whole text for Parse, one value of it for a reader.
class Parser : public Lexer {
 public:
  Parser(TextState& s, Scratch& scratch) : Lexer(s), scratch_(scratch) {}

  Result<Value> Run(std::string_view text, bool firstOnly) {
    startText(s_, text);
    Value v;
    const bool ok = parseValue(v, 0) && (firstOnly || checkEnd());
    scratch_.Reset();
    if (!ok) return Fail(syntaxError(s_));
    return v;
  }

  // The value at s_.p (after white space) inside depth open containers.
  bool parseValue(Value& out, int depth) {
    skipBlanks();
    if (s_.p == s_.end) return unexpected("a value");
    switch (kindOf(*s_.p)) {
      case TextReader::Kind::kObject:
        return parseObject(out, depth + 1);
      case TextReader::Kind::kArray:
        return parseArray(out, depth + 1);
      case TextReader::Kind::kString:
        out = Value(Value::value_t::string);
        return parseString(out.get_ref<std::string&>());
      case TextReader::Kind::kBoolean:
        return *s_.p == 't' ? literal("true", out, Value(true)) : literal("false", out, Value(false));
      case TextReader::Kind::kNull:
        return literal("null", out, Value(nullptr));
      case TextReader::Kind::kNumber: {
        Number n;
        if (!parseNumber(n)) return false;
        out = toValue(n);
        return true;
      }
      case TextReader::Kind::kInvalid:
        break;
    }
    return unexpected("a value");
  }

 private:
  template <size_t N>
  bool literal(const char (&word)[N], Value& out, Value value) {
    if (!parseLiteral(word)) return false;
    out = std::move(value);
    return true;
  }

  // Reads the key at s_.p (its opening quote) into the member.
  bool parseKey(Member& member) {
    const char* start = s_.p + 1;
    const char* q = quickRunEnd(start);
    if (q != s_.end && *q == '"') {
      member.keyOffset = static_cast<size_t>(start - s_.begin);
      member.keySize = static_cast<size_t>(q - start);
      member.decodedKey = false;
      s_.p = q + 1;
      return true;
    }
    std::string& keys = scratch_.keys;
    const size_t offset = keys.size();
    if (!parseStringSlowly(keys, start)) return false;
    member.keyOffset = offset;
    member.keySize = keys.size() - offset;
    member.decodedKey = true;
    return true;
  }

  std::string_view keyOf(const Member& m) const {
    return {(m.decodedKey ? scratch_.keys.data() : s_.begin) + m.keyOffset, m.keySize};
  }

  bool parseArray(Value& out, int depth) {
    std::vector<Value>& items = scratch_.items;
    const size_t first = items.size();
    const bool ok = array(depth, [&] {
      Value item;
      if (!parseValue(item, depth)) return false;
      items.push_back(std::move(item));
      return true;
    });
    if (!ok) return false;
    out = Value(Value::value_t::array);
    auto& list = out.get_ref<Value::array_t&>();
    list.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(first)),
                std::make_move_iterator(items.end()));
    items.resize(first);
    return true;
  }

  bool parseObject(Value& out, int depth) {
    std::vector<Member>& members = scratch_.members;
    const size_t first = members.size();
    const size_t firstKey = scratch_.keys.size();
    Member member;
    const bool ok = object(
        depth, [&] { return parseKey(member); },
        [&] {
          if (!parseValue(member.value, depth)) return false;
          members.push_back(std::move(member));
          return true;
        });
    if (!ok) return false;
    const size_t n = members.size() - first;
    Member* begin = members.data() + first;
    // Nested containers are done by now, so one list of keys serves all.
    std::vector<std::string_view>& keyList = scratch_.keyViews;
    keyList.resize(n);
    std::string_view* keys = keyList.data();
    for (size_t i = 0; i < n; ++i) keys[i] = keyOf(begin[i]);

    out = Value(Value::value_t::object);
    auto& fields = out.get_ref<Value::object_t&>();
    fields.reserve(n);
    if (!hasRepeatedKey(keys, keys + n)) {
      for (size_t i = 0; i < n; ++i) {
        fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    } else {
      // As nlohmann does: a repeated key keeps its first place, and the last
      // value written for it.
      std::unordered_map<std::string_view, size_t> place;
      place.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (auto it = place.find(keys[i]); it != place.end()) {
          (fields.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(begin[i].value);
          continue;
        }
        place.emplace(keys[i], fields.size());
        fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    }
    members.resize(first);
    scratch_.keys.resize(firstKey);
    return true;
  }

  Scratch& scratch_;
};

Result<Value> parse(std::string_view text, bool firstOnly) {
  Scratch& scratch = threadScratch();
  try {
    TextState state;
    return Parser(state, scratch).Run(text, firstOnly);
  } catch (const std::exception& e) {
    // Only running out of memory on a huge text gets here: it is reported
    // like any other failure to read, never thrown past the module.
    scratch.Reset();
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Value toValue(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return Value(n.u);
    case Number::Kind::kSigned:
      return Value(n.i);
    case Number::Kind::kDouble:
      break;
  }
  return Value(n.d);
}

bool parseValueAt(TextState& s, Value& out, int depth) {
  Scratch& scratch = threadScratch();
  const bool ok = Parser(s, scratch).parseValue(out, depth);
  scratch.Reset();
  return ok;
}

bool parseItemsAt(TextState& s, ElementFunction each, void* context) {
  Scratch& scratch = threadScratch();
  Parser parser(s, scratch);
  bool ok;
  try {
    ok = parser.array(1,
                      [&] {
                        Value item;
                        if (!parser.parseValue(item, 1)) return false;
                        each(item, context);
                        return true;
                      }) &&
         parser.checkEnd();
  } catch (...) {
    // The caller reports it; the room is not left full meanwhile.
    scratch.Reset();
    throw;
  }
  scratch.Reset();
  return ok;
}

}  // namespace detail

Result<Value> Parse(std::string_view text) { return detail::parse(text, false); }

Result<Value> ParseFirst(std::string_view text) { return detail::parse(text, true); }

}  // namespace base::json
