/*
 * Declares the vocabulary of read failures in two layers. Constants in `phrase` are either
 * complete messages or expectations, and the functions combine an expectation with a found token,
 * a length or a name. The functions return new strings, while the constants are views of literals
 * and stay valid for the whole run. Changing a word here changes what users see and what tests
 * compare.
 */
#pragma once
// Every fixed phrase of the reader, in the wording the other program's JSON
// library uses; messages reach users and tests byte for byte.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vostrek::json {

// A forward declaration is enough because tokens are passed by reference here; code that looks
// inside one needs tape.h.
struct Token;

namespace phrase {

// The phrases from here to recursion_limit stand as whole messages and are not meant to be passed
// as an `expected` argument.
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
// Also used by Reader::fail_extra_elements when an array in text holds more values than its reader
// takes.
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

// Expectations named in "invalid type" and "invalid value" messages.
inline constexpr std::string_view a_boolean = "a boolean";
// From here on the phrases follow the word "expected", which is why they carry their own article
// where one is needed.
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
// What Reader::read_null asks for: the integer 5 in its place gives "invalid type: integer `5`,
// expected unit".
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view string_or_map = "string or map";
// The enum codec reports this as an invalid value, not an invalid type: an object is acceptable
// there, but not one with zero or several members.
inline constexpr std::string_view map_with_a_single_key = "map with a single key";
inline constexpr std::string_view variant_identifier = "variant identifier";
// Pairs with invalid_length, which supplies the number of elements actually present.
inline constexpr std::string_view fewer_elements = "fewer elements in array";

}  // namespace phrase

// How a found value is named: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Token& found);

// For a value of the wrong kind, such as a map where a number is wanted.
std::string invalid_type(const Token& found, std::string_view expected);
// For a value of an acceptable kind whose content is refused, such as 300 digits' worth of range
// in the wrong integer type or -1 for a u32.
std::string invalid_value(const Token& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// `expected` is listed in the order given, so the order of the caller's table is part of the
// message.
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string untagged_mismatch(std::string_view type_name);

// Expectations that carry a name or a number.
std::string expected_struct(std::string_view type_name);
// The results of this group are passed as `expected`; where a count is followed by "element", the
// ending agrees with it.
std::string expected_struct_elements(std::string_view type_name, std::size_t members);
// "struct variant Enum::Variant with 1 element"
std::string expected_struct_variant_elements(std::string_view enum_name, std::string_view variant_name,
                                             std::size_t members);
// "1 element in sequence", "2 elements in sequence"
std::string expected_elements_in_sequence(std::size_t count);
std::string expected_array_of_length(std::size_t length);
std::string expected_tuple_of_size(std::size_t size);
std::string expected_tagged_enum(std::string_view type_name);

}  // namespace vostrek::json
