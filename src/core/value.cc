/*
 * Renders UUIDs, sealed values and typed values as debug text. Value::debug selects both the name
 * and the payload by variant index, so its name list and switch must follow the order of
 * ValueData; debug_values joins the results.
 */
#include "core/value.h"

#include <array>

#include "core/text.h"

namespace vornix_core {

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_hex(out, hi >> 32, 8);
  out += '-';
  // append_hex keeps only the low four digits, so the upper half of hi needs no mask.
  append_hex(out, hi >> 16, 4);
  out += '-';
  append_hex(out, hi, 4);
  out += '-';
  append_hex(out, lo >> 48, 4);
  out += '-';
  append_hex(out, lo, 12);
  return out;
}

// The body is printed as its stored bytes; nothing is decrypted here.
std::string Sealed::debug() const {
  std::string out = "Sealed { class: " + class_id.debug() + ", epoch: " + std::to_string(epoch) +
                    ", vtype: " + std::string(debug_name(vtype)) +
                    ", body: " + debug_bytes(body.span()) + " }";
  return out;
}

std::string Value::debug() const {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Bool", "Long", "Double", "Instant", "Uuid", "Keyword", "Str", "Bytes", "Ref", "Sealed"};
  std::string out(kNames[data.index()]);
  out += '(';
  switch (data.index()) {
    case 0: out += std::get<0>(data) ? "true" : "false"; break;
    case 1: out += std::to_string(std::get<1>(data)); break;
    case 2: out += std::get<2>(data).debug(); break;
    case 3: out += std::to_string(std::get<3>(data).millis); break;
    case 4: out += std::get<4>(data).to_string(); break;
    // Prints the number, as no interner is at hand to give the keyword's text.
    case 5: out += std::to_string(std::get<5>(data).id); break;
    // Quoting also covers a Str that was built from malformed UTF-8.
    case 6: append_quoted(out, std::get<6>(data).view()); break;
    case 7: out += debug_bytes(std::get<7>(data).bytes.span()); break;
    case 8: out += std::get<8>(data).debug(); break;
    case 9: out += std::get<9>(data).debug(); break;
  }
  out += ')';
  return out;
}

std::string debug_values(std::span<const Value> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].debug();
  }
  out += ']';
  return out;
}

}  // namespace vornix_core
