// Lenient JSON reading into records, and strict JSON writing.
//
// Reading rules: the whole input must be one valid JSON value with only white space around it,
// or nothing at all is applied; member names match field keys without regard to case (simple
// case folding); unknown members are ignored; of a repeated member the last wins; null leaves a
// field as it was; a value of the wrong kind leaves its field as it was while the other members
// still apply, and is reported as a fault that the caller may ignore.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mw::json {

// A place that one JSON value is read into. Each method returns false when the value is of a
// kind the place does not take.
class Target {
 public:
  virtual ~Target() = default;
  virtual const char* kind() const = 0;  // what it takes, for messages: "string", "array", ...
  virtual bool string(std::string_view) { return false; }
  virtual bool beginObject() { return false; }
  // The place for member `key` of the current object; nullptr when the member is ignored.
  virtual Target* member(std::string_view) { return nullptr; }
  virtual bool beginArray() { return false; }
  // The place for the next element of the current array.
  virtual Target* element() { return nullptr; }
};

class Fields;
std::unique_ptr<Target> bind(std::string& s);
std::unique_ptr<Target> bind(std::optional<std::string>& s);
template <class T>
std::unique_ptr<Target> bind(std::vector<T>& list);
template <class R>
requires requires(Fields& f, R& r) { bindFields(f, r); }
std::unique_ptr<Target> bind(R& record);

// The fields of a record, each under its JSON key. A record type R makes itself readable with
// a function `void bindFields(Fields&, R&)` next to it that calls add() for each field.
class Fields {
 public:
  template <class T>
  void add(std::string_view key, T& field);
  // The field for `key`, matched without regard to case; the last added wins on a tie.
  Target* find(std::string_view key) const;

 private:
  struct Entry {
    std::string_view key;
    std::unique_ptr<Target> target;
  };
  // Notes whether `key` ties with a key added before it.
  void noteTies(std::string_view key);

  std::vector<Entry> entries_;
  bool ties_ = false;  // two keys match each other without regard to case
};

template <class R>
class RecordTarget final : public Target {
 public:
  explicit RecordTarget(R& r) { bindFields(fields_, r); }
  const char* kind() const override { return "object"; }
  bool beginObject() override { return true; }
  Target* member(std::string_view key) override { return fields_.find(key); }

 private:
  Fields fields_;
};

template <class T>
class ListTarget final : public Target {
 public:
  explicit ListTarget(std::vector<T>& list) : list_(list) {}
  const char* kind() const override { return "array"; }
  bool beginArray() override {
    list_.clear();
    return true;
  }
  Target* element() override {
    current_.reset();  // its element may move when the list grows
    list_.emplace_back();
    current_ = bind(list_.back());
    return current_.get();
  }

 private:
  std::vector<T>& list_;
  std::unique_ptr<Target> current_;
};

template <class T>
std::unique_ptr<Target> bind(std::vector<T>& list) {
  return std::make_unique<ListTarget<T>>(list);
}

template <class R>
requires requires(Fields& f, R& r) { bindFields(f, r); }
std::unique_ptr<Target> bind(R& record) { return std::make_unique<RecordTarget<R>>(record); }

template <class T>
void Fields::add(std::string_view key, T& field) {
  noteTies(key);
  entries_.push_back({key, bind(field)});
}

// Reads `text` into `root` by the rules above. Returns the first fault: a syntax error (then
// nothing was applied) or a value of the wrong kind (the rest was applied).
Error decode(std::string_view text, Target& root);

template <class T>
Error decodeInto(std::string_view text, T& value) {
  auto target = bind(value);
  return decode(text, *target);
}

struct Pass;

// Reads one JSON text that arrives in pieces into a target by the rules above, applying each
// value as soon as it has been read, so the text is never held whole. Unlike decode(), what
// came before a fault stays applied: when finish() fails, discard what the target got.
class Reader {
 public:
  explicit Reader(Target& root);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next piece of the text. After a syntax error the rest is not read.
  void write(std::string_view piece);
  // The end of the text: the first syntax error (or the text's early end), else the first value
  // of the wrong kind, as decode() reports them.
  Error finish();

 private:
  std::unique_ptr<Pass> pass_;
};

// `s` as a JSON string literal: quotes, backslashes and control characters escaped, and also
// "<", ">", "&", U+2028 and U+2029, so the text is safe to embed anywhere.
std::string encodeString(std::string_view s);

}  // namespace mw::json
