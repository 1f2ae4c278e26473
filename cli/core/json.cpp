#include "core/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>

#include "core/text.h"

namespace mw::json {
namespace {

class StringTarget final : public Target {
 public:
  explicit StringTarget(std::string& s) : s_(s) {}
  const char* kind() const override { return "string"; }
  bool string(std::string_view v) override {
    s_.assign(v);
    return true;
  }

 private:
  std::string& s_;
};

class OptionalStringTarget final : public Target {
 public:
  explicit OptionalStringTarget(std::optional<std::string>& s) : s_(s) {}
  const char* kind() const override { return "string"; }
  bool string(std::string_view v) override {
    s_.emplace(v);
    return true;
  }

 private:
  std::optional<std::string>& s_;
};

// Walks the parser's events in document order, handing each value to the place its position
// binds to. With a null root it only checks the syntax.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Handler(Target* root) : root_(root) {}
  Error fault() const { return fault_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) { return open(/*object=*/true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code&) { return open(/*object=*/false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (applying()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!applying()) return true;
    buf_.append(s.data(), s.size());
    Frame& top = stack_.back();
    top.key = buf_;
    top.member = top.target ? top.target->member(buf_) : nullptr;
    buf_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (applying()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!applying()) return true;
    buf_.append(s.data(), s.size());
    if (Target* t = slot(); t && !t->string(buf_)) mismatch(*t, "string");
    buf_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
    return scalar("number");
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    return scalar("number");
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    return scalar("number");
  }
  bool on_bool(bool, boost::system::error_code&) { return scalar("boolean"); }
  bool on_null(boost::system::error_code&) {
    slot();  // null leaves the place as it was (an array still gets its empty element)
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Target* target;  // null: this value's contents are ignored
    bool object;
    std::string key;
    Target* member = nullptr;
  };

  bool applying() const { return root_ != nullptr; }

  // The place for the value that starts now.
  Target* slot() {
    if (!applying()) return nullptr;
    if (stack_.empty()) return std::exchange(root_used_, true) ? nullptr : root_;
    Frame& top = stack_.back();
    if (top.object) return top.member;
    return top.target ? top.target->element() : nullptr;
  }

  bool open(bool object) {
    if (!applying()) return true;
    Target* t = slot();
    if (t && !(object ? t->beginObject() : t->beginArray())) {
      mismatch(*t, object ? "object" : "array");
      t = nullptr;
    }
    stack_.push_back({t, object, {}});
    return true;
  }

  bool close() {
    if (applying()) stack_.pop_back();
    return true;
  }

  bool scalar(const char* what) {
    if (Target* t = slot()) mismatch(*t, what);
    return true;
  }

  void mismatch(const Target& t, const char* got) {
    if (fault_) return;
    std::string where = "the document";
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->object) {
        where = quote(it->key);
        break;
      }
    }
    fault_ = Error("json: cannot read a " + std::string(got) + " into " + where + ", which takes " +
                   (t.kind()[0] == 'a' || t.kind()[0] == 'o' ? "an " : "a ") + t.kind());
  }

  Target* root_;
  bool root_used_ = false;
  std::vector<Frame> stack_;
  std::string buf_;
  Error fault_;
};

// The value of the four hexadecimal digits at s[at], or -1.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (char c : s.substr(at, 4)) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool highHalf(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool lowHalf(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Half a surrogate pair as an escape, with no other half beside it, reads as U+FFFD, as other
// JSON readers read it (JavaScript writes one for a string cut inside a pair, and one such name
// must not cost the whole device list). The parser refuses it, so its escape is rewritten as
// \ufffd before the parser sees it: six bytes for six, so every offset stays where it was.
class LoneHalves {
 public:
  // `piece` as the parser is to read it: the same bytes unless an escape needs mending. An
  // escape cut short by the end of the piece, or a high half whose low half may follow in the
  // next piece, is held back and handed out with that piece; `more` is false for the last one.
  std::string_view mend(std::string_view piece, bool more) {
    std::string_view text = piece;
    bool copied = false;
    auto copy = [&] {
      if (!copied) text = text_.assign(text);
      copied = true;
    };
    if (!held_.empty()) {
      text_.assign(held_).append(piece);
      held_.clear();
      text = text_;
      copied = true;
    }
    // What may still come in the next piece: the rest of the text from `i` waits for it.
    auto holdFrom = [&](std::size_t i) {
      held_.assign(text.substr(i));
      return text.substr(0, i);
    };
    const std::size_t n = text.size();
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
      // Only \uD800 to \uDFFF matter: anything else is passed over at its first sign. The
      // second backslash of \\ is passed over with the first, so it starts no escape.
      if (i + 2 >= n) {
        if (more) return holdFrom(i);
        break;
      }
      if (text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') {
        i += 2;
        continue;
      }
      if (i + 6 > n) {
        if (more) return holdFrom(i);
        break;
      }
      const int v = hex4(text, i + 2);
      if (v < 0xD800) {
        i += 2;  // a character, or a fault that the parser reports
        continue;
      }
      if (highHalf(v)) {
        if (i + 12 > n && more) return holdFrom(i);
        if (i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            lowHalf(hex4(text, i + 8))) {
          i += 12;
          continue;
        }
      }
      copy();
      text_.replace(i + 2, 4, "fffd");
      text = text_;
      i += 6;
    }
    return text;
  }

 private:
  std::string held_;  // the start of an escape that the last piece cut short
  std::string text_;  // the text handed out, when it is not the piece itself
};

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

// One pass over a text that may come in pieces, with `root` (null: check only).
struct Pass {
  explicit Pass(Target* root) : parser(options(), root) {}

  void write(std::string_view piece, bool more) {
    if (ec || (piece.empty() && more)) return;
    piece = halves.mend(piece, more);
    if (piece.empty() && more) return;
    // JSON's own white space, as the parser sees it: a text that is all of it has ended early,
    // whatever the pieces; anything else (a vertical tab, say) is a fault where it stands.
    if (onlySpace && piece.find_first_not_of(" \t\n\r") != std::string_view::npos) {
      onlySpace = false;
    }
    if (!done) {
      const std::size_t n = parser.write_some(more, piece.data(), piece.size(), ec);
      used += n;
      if (ec || !parser.done()) return;
      done = true;
      piece.remove_prefix(n);
    }
    // Past the end of the value only white space may follow.
    const std::size_t space = std::min(piece.find_first_not_of(" \t\n\r"), piece.size());
    used += space;
    if (space < piece.size()) ec = boost::json::error::extra_data;
  }

  // A syntax error comes back as the error; a value of the wrong kind as `fault`.
  Error result(Error* fault) {
    if (fault) *fault = parser.handler().fault();
    if (!ec) return {};
    if (ec == boost::json::error::incomplete || onlySpace) {
      return Error("json: unexpected end of input");
    }
    return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  }

  LoneHalves halves;
  boost::json::basic_parser<Handler> parser;
  boost::system::error_code ec;
  std::size_t used = 0;  // bytes the parser took
  bool done = false;     // the value has ended
  bool onlySpace = true;
};

namespace {

// Runs one pass over the whole text with `root` (null: check only).
Error parse(std::string_view text, Target* root, Error* fault) {
  Pass pass(root);
  pass.write(text, false);
  return pass.result(fault);
}

}  // namespace

std::unique_ptr<Target> bind(std::string& s) { return std::make_unique<StringTarget>(s); }
std::unique_ptr<Target> bind(std::optional<std::string>& s) {
  return std::make_unique<OptionalStringTarget>(s);
}

void Fields::noteTies(std::string_view key) {
  for (const auto& e : entries_) ties_ = ties_ || equalFold(e.key, key);
}

Target* Fields::find(std::string_view key) const {
  // Members are mostly named exactly as their fields; with no two keys alike, an exact match is
  // the only match.
  if (!ties_) {
    for (const auto& e : entries_) {
      if (e.key == key) return e.target.get();
    }
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (equalFold(it->key, key)) return it->target.get();
  }
  return nullptr;
}

Error decode(std::string_view text, Target& root) {
  // Check the whole text first, so that a fault anywhere leaves the destination untouched.
  if (auto err = parse(text, nullptr, nullptr)) return err;
  Error fault;
  if (auto err = parse(text, &root, &fault)) return err;
  return fault;
}

Reader::Reader(Target& root) : pass_(std::make_unique<Pass>(&root)) {}
Reader::~Reader() = default;

void Reader::write(std::string_view piece) { pass_->write(piece, true); }

Error Reader::finish() {
  pass_->write({}, false);
  Error fault;
  if (auto err = pass_->result(&fault)) return err;
  return fault;
}

std::string encodeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          // U+2028 and U+2029 end lines in some JavaScript parsers.
          out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace mw::json
