#pragma once

// Typed reading and writing. Codec<T> says how one C++ type is read from the reader, written
// by the writer and turned into a Value; this header gives the codecs of the standard types
// and derives those of declared records (Record<T>), enumerations (Enum<T>) and internally
// tagged unions (Tagged<std::variant<...>>).

#include <array>
#include <bitset>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vexo/foundation/json/reader.hpp"
#include "vexo/foundation/json/value.hpp"
#include "vexo/foundation/json/writer.hpp"

namespace vexo::json {

// Extension point. A specialisation offers:
//   static Result<T> read(Reader&);        the reader is positioned before the value
//   static void write(Writer&, const T&);  one value, through the writer's calls
//   static Value to_value(const T&);       the value writer's form
template <class T>
struct Codec;

// Declarations to specialise (see the end of this header for the derived codecs).
template <class T>
struct Record {};
template <class T>
struct Enum {};
template <class T>
struct Tagged {};

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
  Record<T>::expectation;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::values;
};
template <class T>
concept HasTagged = requires {
  Tagged<T>::tag;
};

template <class T>
Result<T> read(Reader& reader) {
  return Codec<T>::read(reader);
}
template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}
template <class T>
Value to_value(const T& value) {
  return Codec<T>::to_value(value);
}

// ---- record fields -----------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // the key must be present
  Optional,   // std::optional<U> (or Value): missing or null is absent; absent is not written
  Defaulted,  // missing keeps the member's default; always written
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  Presence presence;
  bool omit_empty = false;
  bool refuse_null = false;
  bool null_when_absent = false;

  // Left out by the writers when the list, map or text is empty.
  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  // An optional member whose null is a type failure (missing is still absent).
  constexpr Field null_refused() const {
    Field f = *this;
    f.refuse_null = true;
    return f;
  }
  // An absent optional member is written as null instead of being left out.
  constexpr Field write_null_when_absent() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view name, M C::*member) {
  return {name, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view name, M C::*member) {
  return {name, member, Presence::Optional};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Presence::Defaulted};
}
// The field table: Record<T>::fields = json::fields(required(...), ...).
template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

// ---- scalars -------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// The number read as an integer of type I, or the failure the reader's wording gives.
template <class I>
Result<I> integer_from(Reader& r, const Number& n) {
  constexpr std::string_view name = integer_name<I>();
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u64 > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(r.invalid_value(describe_integer(n.u64), name));
      }
      return static_cast<I>(n.u64);
    case Number::Kind::I64:
      if constexpr (std::is_signed_v<I>) {
        if (n.i64 >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return static_cast<I>(n.i64);
        }
      }
      return std::unexpected(r.invalid_value(describe_integer(n.i64), name));
    case Number::Kind::F64:
      break;
  }
  return std::unexpected(r.invalid_type_found(describe_float(n.f64), name));
}

Result<float> float_from(Reader& r, const Number& n);

}  // namespace detail

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
  static Result<I> read(Reader& r) {
    auto n = r.read_number(detail::integer_name<I>());
    if (!n) return std::unexpected(std::move(n.error()));
    return detail::integer_from<I>(r, *n);
  }
  static void write(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return w.i64(i);
    }
    w.u64(static_cast<std::uint64_t>(i));
  }
  static Value to_value(I i) { return Value(i); }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r);
  static void write(Writer& w, double d) { w.f64(d); }
  // Not-a-number and the infinities have no JSON form: null, as the writers give.
  static Value to_value(double d);
};

template <>
struct Codec<float> {
  static Result<float> read(Reader& r);
  static void write(Writer& w, float f) { w.f32(f); }
  // The exact value of the float, as a double.
  static Value to_value(float f) { return Codec<double>::to_value(f); }
};

// A free-form member: any value, its objects in map form (ordered by key bytes, the later of
// repeated keys kept) when read, written and turned into a value.
template <>
struct Codec<Value> {
  static Result<Value> read(Reader& r);
  static void write(Writer& w, const Value& v) { w.value_in_key_order(v); }
  static Value to_value(const Value& v);
};

// ---- containers --------------------------------------------------------------------------

template <class U>
struct Codec<std::optional<U>> {
  static Result<std::optional<U>> read(Reader& r) {
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<U>();
    auto v = Codec<U>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<U>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) return Codec<U>::write(w, *v);
    w.null();
  }
  static Value to_value(const std::optional<U>& v) { return v ? Codec<U>::to_value(*v) : Value(); }
};

namespace detail {

// Reads the elements of an array, calling add(reader) for each.
template <class Add>
Status read_sequence(Reader& r, std::string_view expected, Add&& add) {
  if (r.peek() != '[') return std::unexpected(r.invalid_type(expected));
  if (auto s = r.enter_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = add(r); !s) return s;
  }
  return r.leave_array();
}

template <class Range>
void write_sequence(Writer& w, const Range& range) {
  w.begin_array();
  for (const auto& e : range) Codec<std::remove_cvref_t<decltype(e)>>::write(w, e);
  w.end_array();
}

template <class Range>
Value sequence_value(const Range& range) {
  Array a;
  a.reserve(range.size());
  for (const auto& e : range) a.push_back(Codec<std::remove_cvref_t<decltype(e)>>::to_value(e));
  return Value(std::move(a));
}

}  // namespace detail

// Codecs that can read a value into a default-constructed object in place offer
//   static Status read_into(Reader&, T&);
// which containers use to build their elements where they will stay.
template <class T>
concept ReadsInPlace = requires(Reader& r, T& out) {
  { Codec<T>::read_into(r, out) } -> std::same_as<Status>;
};

template <class U>
struct Codec<std::vector<U>> {
  // The lists of the formats read here are mostly short: room for a few small elements at the
  // first one saves the allocations and moves of growing one element at a time.
  static constexpr std::size_t kFirstCapacity = sizeof(U) <= 128 ? 4 : 1;

  static Result<std::vector<U>> read(Reader& r) {
    std::vector<U> out;
    auto s = detail::read_sequence(r, "a sequence", [&](Reader& rr) -> Status {
      if (out.capacity() == 0) out.reserve(kFirstCapacity);
      if constexpr (ReadsInPlace<U>) {
        return Codec<U>::read_into(rr, out.emplace_back());
      } else {
        auto v = Codec<U>::read(rr);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
        return {};
      }
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(Writer& w, const std::vector<U>& v) { detail::write_sequence(w, v); }
  static Value to_value(const std::vector<U>& v) { return detail::sequence_value(v); }
};

// A set is written as a sequence in its order; repeated elements read collapse into one.
template <class U>
struct Codec<std::set<U>> {
  static Result<std::set<U>> read(Reader& r) {
    std::set<U> out;
    auto s = detail::read_sequence(r, "a sequence", [&](Reader& rr) -> Status {
      auto v = Codec<U>::read(rr);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert(std::move(*v));
      return {};
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(Writer& w, const std::set<U>& v) { detail::write_sequence(w, v); }
  static Value to_value(const std::set<U>& v) { return detail::sequence_value(v); }
};

// A fixed-length array ("an array of length N"), such as a pair of numbers.
template <class U, std::size_t N>
struct Codec<std::array<U, N>> {
  static Result<std::array<U, N>> read(Reader& r) {
    static const std::string expected = "an array of length " + std::to_string(N);
    if (r.peek() != '[') return std::unexpected(r.invalid_type(expected));
    if (auto s = r.enter_array(); !s) return std::unexpected(std::move(s.error()));
    std::array<U, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(r.invalid_length(i, expected));
      auto v = Codec<U>::read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      out[i] = std::move(*v);
    }
    if (auto s = r.leave_array(); !s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(Writer& w, const std::array<U, N>& v) { detail::write_sequence(w, v); }
  static Value to_value(const std::array<U, N>& v) { return detail::sequence_value(v); }
};

// A map from text: a repeated key keeps the value read last; held and written in key order.
template <class U>
struct Codec<std::map<std::string, U>> {
  using M = std::map<std::string, U>;
  static Result<M> read(Reader& r) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto s = r.enter_object(); !s) return std::unexpected(std::move(s.error()));
    M out;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::string owned(key);
      if (auto s = r.read_colon(); !s) return std::unexpected(std::move(s.error()));
      auto v = Codec<U>::read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(std::move(owned), std::move(*v));
    }
    r.close_object();
    return out;
  }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<U>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const M& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.emplace_back(k, Codec<U>::to_value(v));
    return Value(std::move(o));
  }
};

// ---- enumerations --------------------------------------------------------------------------
//
//   template <> struct Enum<ModelFormat> {
//     static constexpr std::array values = {std::pair{ModelFormat::Onnx, std::string_view{"onnx"}},
//     ...};
//   };
//
// Read from a string, or from a one-key object whose value is null; written as the string.

namespace detail {

template <class E>
constexpr auto enum_names() {
  constexpr auto& values = Enum<E>::values;
  std::array<std::string_view, std::size(values)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].second;
  return names;
}

Error unknown_variant(Reader& r, std::string_view found, const std::string_view* names,
                      std::size_t count);

// The index of the enumeration value named by the next string, object form included.
Result<std::size_t> read_variant_index(Reader& r, const std::string_view* names, std::size_t count);

}  // namespace detail

template <class E>
requires HasEnum<E>
struct Codec<E> {
  static constexpr auto names = detail::enum_names<E>();

  static Result<E> read(Reader& r) {
    auto i = detail::read_variant_index(r, names.data(), names.size());
    if (!i) return std::unexpected(std::move(i.error()));
    return Enum<E>::values[*i].first;
  }
  static std::string_view name(E e) {
    for (const auto& [value, text] : Enum<E>::values) {
      if (value == e) return text;
    }
    return {};
  }
  static void write(Writer& w, E e) { w.string(name(e)); }
  static Value to_value(E e) { return Value(name(e)); }
};

// The name of an enumeration value, as written.
template <class E>
requires HasEnum<E> std::string_view enum_name(E e) {
  return Codec<E>::name(e);
}

// ---- records -------------------------------------------------------------------------------
//
//   template <> struct Record<ModelFile> {
//     static constexpr std::string_view expectation = "struct ModelFile";
//     static constexpr auto fields = json::fields(required("path", &ModelFile::path), ...);
//     // optional: deny_unknown_fields (default true: an undeclared key fails; false skips it),
//     // positional (default true: the array form is read), tag_value (the tag of a union
//     // alternative).
//   };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class M>
bool is_absent(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::same_as<M, Value>) {
    return m.is_null();
  } else {
    return false;
  }
}

template <class M>
bool is_empty(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class T>
struct RecordTraits {
  using R = Record<T>;
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;

  static constexpr bool deny_unknown() {
    if constexpr (requires { R::deny_unknown_fields; }) {
      return R::deny_unknown_fields;
    } else {
      return true;
    }
  }
  static constexpr bool positional() {
    if constexpr (requires { R::positional; }) {
      return R::positional;
    } else {
      return true;
    }
  }

  static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, count>{std::get<I>(R::fields).name...};
  }
  (std::make_index_sequence<count>{});

  static constexpr auto presences = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, count>{std::get<I>(R::fields).presence...};
  }
  (std::make_index_sequence<count>{});

  template <std::size_t I>
  static Status read_field(Reader& r, T& out) {
    constexpr const auto& f = std::get<I>(R::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (IsOptional<M>::value) {
      if (f.refuse_null) {
        auto v = Codec<typename M::value_type>::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.*f.member = std::move(*v);
        return {};
      }
    }
    auto v = Codec<M>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*f.member = std::move(*v);
    return {};
  }

  using FieldReader = Status (*)(Reader&, T&);
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldReader, count>{&read_field<I>...};
  }
  (std::make_index_sequence<count>{});

  static constexpr std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == key) return i;
    }
    return count;
  }
};

// The shared, type-independent parts of record reading (record.cpp).
Error unknown_field(Reader& r, std::string_view key, const std::string_view* names,
                    std::size_t count);
Error duplicate_field(Reader& r, std::string_view key);
Error missing_field(Reader& r, std::string_view key);
std::string positional_expectation(std::string_view expectation, std::size_t count);

template <class T>
struct RecordReader {
  using Traits = RecordTraits<T>;
  using R = Record<T>;
  static constexpr std::size_t N = Traits::count;

  // The object form from after '{' (or after a tag already read, when tag_seen), to '}'.
  static Status read_members(Reader& r, T& out, std::string_view tag, bool tag_seen) {
    std::bitset<N + 1> seen;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const std::size_t i = Traits::find(key);
      if (i == N) {
        if (!tag.empty() && key == tag) {
          if (tag_seen) return std::unexpected(duplicate_field(r, key));
          tag_seen = true;
        } else if (Traits::deny_unknown()) {
          return std::unexpected(unknown_field(r, key, Traits::names.data(), N));
        }
        if (auto s = r.read_colon(); !s) return s;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen[i]) return std::unexpected(duplicate_field(r, key));
      seen[i] = true;
      if (auto s = r.read_colon(); !s) return s;
      if (auto s = Traits::readers[i](r, out); !s) return s;
    }
    r.close_object();
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && Traits::presences[i] == Presence::Required) {
        return std::unexpected(missing_field(r, Traits::names[i]));
      }
    }
    return {};
  }

  // The positional form from after '[' (and after the tag element, if any) to ']'.
  static Status read_elements(Reader& r, T& out) {
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        for (std::size_t j = i; j < N; ++j) {
          if (Traits::presences[j] == Presence::Required) {
            return std::unexpected(r.invalid_length(j, positional_expectation(R::expectation, N)));
          }
        }
        break;
      }
      if (auto s = Traits::readers[i](r, out); !s) return s;
    }
    return r.leave_array();
  }

  // A whole record; `tag` names a union's tag key that the object may hold once.
  static Result<T> read(Reader& r, std::string_view tag = {}) {
    T out{};
    if (auto s = read_into(r, out, tag); !s) return std::unexpected(std::move(s.error()));
    return out;
  }

  // The same into `out`, which holds a default-constructed record.
  static Status read_into(Reader& r, T& out, std::string_view tag = {}) {
    const int c = r.peek();
    if (c == '{') {
      if (auto s = r.enter_object(); !s) return s;
      return read_members(r, out, tag, false);
    }
    if (c == '[' && Traits::positional()) {
      if (auto s = r.enter_array(); !s) return s;
      return read_elements(r, out);
    }
    return std::unexpected(r.invalid_type(R::expectation));
  }
};

template <class T>
struct RecordWriter {
  using R = Record<T>;

  template <class F>
  static bool written(const F& f, const T& v) {
    const auto& m = v.*f.member;
    if (f.presence == Presence::Optional && is_absent(m)) return f.null_when_absent;
    return !(f.omit_empty && is_empty(m));
  }

  static void write_members(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!written(f, v)) return;
                w.key(f.name);
                const auto& m = v.*f.member;
                using M = std::remove_cvref_t<decltype(m)>;
                if (is_absent(m) && f.presence == Presence::Optional) return w.null();
                Codec<M>::write(w, m);
              }(),
              ...);
        },
        R::fields);
  }

  static void add_members(Object& o, const T& v) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!written(f, v)) return;
                const auto& m = v.*f.member;
                using M = std::remove_cvref_t<decltype(m)>;
                o.emplace_back(std::string(f.name), Codec<M>::to_value(m));
              }(),
              ...);
        },
        R::fields);
  }
};

void sort_members(Object& o);

}  // namespace detail

template <class T>
requires HasRecord<T>
struct Codec<T> {
  static Result<T> read(Reader& r) { return detail::RecordReader<T>::read(r); }
  static Status read_into(Reader& r, T& out) { return detail::RecordReader<T>::read_into(r, out); }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::RecordWriter<T>::write_members(w, v);
    w.end_object();
  }
  // Members as the compact writer writes them, ordered by key bytes.
  static Value to_value(const T& v) {
    Object o;
    detail::RecordWriter<T>::add_members(o, v);
    detail::sort_members(o);
    return Value(std::move(o));
  }
};

// ---- internally tagged unions --------------------------------------------------------------
//
//   using Source = std::variant<RegistrySource, PathSource>;   // each with Record<>::tag_value
//   template <> struct Tagged<Source> {
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::string_view expectation = "internally tagged enum Source";
//   };
//
// The tag may stand anywhere in the object; the members before it are looked at twice. The
// positional form carries the tag as its first element.

namespace detail {

// The tag's value: a string naming one of the alternatives.
Result<std::size_t> read_tag(Reader& r, const std::string_view* names, std::size_t count);
// Scans the rest of an object for the tag (duplicates refused); consumes the object.
Result<std::size_t> find_tag(Reader& r, std::string_view tag, const std::string_view* names,
                             std::size_t count);

}  // namespace detail

template <class... A>
requires HasTagged<std::variant<A...>>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  using U = Tagged<V>;
  static constexpr std::array<std::string_view, sizeof...(A)> tags = {Record<A>::tag_value...};

  static Result<V> read(Reader& r) {
    const int c = r.peek();
    if (c == '{') return read_object(r);
    if (c == '[') return read_positional(r);
    return std::unexpected(r.invalid_type(U::expectation));
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(U::tag);
          w.string(Record<Alt>::tag_value);
          detail::RecordWriter<Alt>::write_members(w, alt);
          w.end_object();
        },
        v);
  }

  static Value to_value(const V& v) {
    return std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          Object o;
          o.emplace_back(std::string(U::tag), Value(Record<Alt>::tag_value));
          detail::RecordWriter<Alt>::add_members(o, alt);
          detail::sort_members(o);
          return Value(std::move(o));
        },
        v);
  }

 private:
  template <std::size_t I = 0>
  static Result<V> by_index(std::size_t index, auto&& read_alternative) {
    if constexpr (I == sizeof...(A)) {
      return std::unexpected(Error{});  // unreachable: the index names an alternative
    } else {
      if (index != I) return by_index<I + 1>(index, read_alternative);
      using Alt = std::variant_alternative_t<I, V>;
      Alt out{};
      if (auto s = read_alternative(out); !s) return std::unexpected(std::move(s.error()));
      return V(std::in_place_index<I>, std::move(out));
    }
  }

  static Result<V> read_object(Reader& r) {
    const Reader::Mark start = r.mark();
    if (auto s = r.enter_object(); !s) return std::unexpected(std::move(s.error()));
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more && key == U::tag) {
      // The tag comes first: the members follow directly.
      if (auto s = r.read_colon(); !s) return std::unexpected(std::move(s.error()));
      auto index = detail::read_tag(r, tags.data(), tags.size());
      if (!index) return std::unexpected(std::move(index.error()));
      return by_index(*index, [&](auto& alt) -> Status {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        return detail::RecordReader<Alt>::read_members(r, alt, U::tag, true);
      });
    }
    r.reset(start);
    if (auto s = r.enter_object(); !s) return std::unexpected(std::move(s.error()));
    auto index = detail::find_tag(r, U::tag, tags.data(), tags.size());
    if (!index) return std::unexpected(std::move(index.error()));
    r.reset(start);
    return by_index(*index, [&](auto& alt) -> Status {
      using Alt = std::remove_cvref_t<decltype(alt)>;
      auto read = detail::RecordReader<Alt>::read(r, U::tag);
      if (!read) return std::unexpected(std::move(read.error()));
      alt = std::move(*read);
      return {};
    });
  }

  static Result<V> read_positional(Reader& r) {
    if (auto s = r.enter_array(); !s) return std::unexpected(std::move(s.error()));
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more)
      return std::unexpected(r.error_at_next("missing field `" + std::string(U::tag) + "`"));
    auto index = detail::read_tag(r, tags.data(), tags.size());
    if (!index) return std::unexpected(std::move(index.error()));
    return by_index(*index, [&](auto& alt) -> Status {
      using Alt = std::remove_cvref_t<decltype(alt)>;
      return detail::RecordReader<Alt>::read_elements(r, alt);
    });
  }
};

}  // namespace vexo::json
