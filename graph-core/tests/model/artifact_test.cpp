/*
 * Pins the validation rules for artifact details, relative paths, URLs and layer renderers by
 * comparing an error's code, path and message word for word. The tests are mostly tables in which
 * a row pairs an input with an optional Expected, and an absent Expected means success. Artifact
 * rows travel as JSON text through parse and run into validate_artifact, while path, URL and
 * renderer rows call their validators directly. The shared base texts are accepted artifacts, and
 * with splices further members into them. Several rows break two rules at once, so changing the
 * order of checks in a validator changes the error expected here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/artifact.h"
#include "graph/model/node.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_artifact_test {

using Json = nlohmann::json;

// A text that does not parse is reported as a non-fatal failure and becomes a null Json, so the
// caller still runs its checks and may add a second, misleading failure. Read the parse message
// first. ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void.
Json parse(std::string_view text) {
  auto value = json::read_text<Json>(text);
  if (!value) ADD_FAILURE() << "test JSON does not parse: " << text;
  return value ? std::move(*value) : Json();
}

// One Validation error in full. The fields are compared exactly, so rewording a message in the
// validators means changing it here too.
struct Expected {
  std::string code;
  std::string path;
  std::string message;
};

// No expected error means the result must hold a value; otherwise it must hold a Validation error
// with these three strings. The ASSERT lines leave only this helper, not the calling test, so a
// table loop goes on to its next row after a mismatch. The label is the one clue to which row
// failed, so it should be distinct within its table.
void expect_result(const GraphResult<void>& result, const std::optional<Expected>& expected, std::string_view label) {
  if (!expected) {
    // error() may be read only when there is no value, hence the conditional inside the message.
    EXPECT_TRUE(result.has_value()) << label << ": " << (result ? "" : result.error().display());
    return;
  }
  ASSERT_FALSE(result.has_value()) << label;
  // The error can hold other alternatives, such as ValidationIssues, for which get_if gives null.
  // The fatal check that follows keeps the three comparisons from dereferencing that null.
  const auto* v = result.error().get_if<GraphError::Validation>();
  ASSERT_NE(v, nullptr) << label;
  EXPECT_EQ(v->code, expected->code) << label;
  EXPECT_EQ(v->path, expected->path) << label;
  EXPECT_EQ(v->message, expected->message) << label;
}

// Drops the text of a successful path check so that expect_result, which takes a result without a
// value, can compare it. The error is copied unchanged.
GraphResult<void> without_value(const GraphResult<std::string_view>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// The Urls test picks the expected code by comparing a row's message with scheme_url and
// scheme_app, so those two must stay distinct from url_host and url_spaces. They also serve the
// artifact and server tables.
const std::string scheme_url = "Use an https URL, or plain http only for localhost, 127.0.0.1 or [::1].";
const std::string scheme_app =
    "A web app's address is plain http on localhost, 127.0.0.1 or [::1], such as http://127.0.0.1:5173/.";
const std::string url_host = "Give a complete URL with a host, such as https://example.com/ or http://127.0.0.1:5173/.";
const std::string url_spaces = "Give one URL without spaces, at most 2048 bytes.";

// The vectors are compared element by element, so the order of extensions counts as well as their
// presence. The same order appears in the "is not a supported ... file" messages further down.
// Kinds match by exact case: "PDF" gets no extensions, just like an empty kind.
TEST(Artifact, Extensions) {
  struct Case {
    std::string_view kind;
    std::vector<std::string_view> extensions;
  };
  const Case cases[] = {
      {"website", {".html", ".htm"}},
      {"pdf", {".pdf"}},
      {"video", {".mp4", ".webm", ".mov"}},
      {"image", {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}},
      {"markdown", {".md", ".markdown"}},
      {"url", {}},
      {"app", {}},
      {"docx", {".docx"}},
      {"xlsx", {".xlsx"}},
      {"pptx", {".pptx"}},
      {"PDF", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto extensions = artifact_extensions(c.kind);
    EXPECT_EQ(std::vector<std::string_view>(extensions.begin(), extensions.end()), c.extensions) << c.kind;
    // Ties the two functions together: a kind is a file kind exactly when it has at least one
    // extension, so url, app and unknown kinds are not.
    EXPECT_EQ(is_file_artifact_kind(c.kind), !c.extensions.empty()) << c.kind;
  }
}

// Three families of refusal are told apart: not relative (leading slash, colon, backslash or NUL),
// leaving the folder (a segment that is exactly ".."), and invalid (blank, too long or not a
// string). The path argument only names the field in the error; it takes no part in judging the
// value.
TEST(Artifact, RelativePaths) {
  struct Case {
    // Held as Json rather than text because numbers and null must be refused too, with the same
    // error as a blank string.
    Json value;
    std::optional<Expected> expected;
  };
  const std::string path = "artifact.source.file";
  const auto not_relative = [&](std::string_view text) {
    return Expected{"artifact_path_not_relative", path,
                    "\"" + std::string(text) + "\" must be relative to the thread folder, such as site/index.html."};
  };
  const auto outside = [&](std::string_view text) {
    return Expected{"artifact_path_outside_thread", path,
                    "\"" + std::string(text) + "\" leaves the thread folder. Keep artifacts inside it."};
  };
  const Expected invalid{"artifact_path_invalid", path,
                         "Give a relative path inside the thread folder, such as site/index.html."};
  const Expected too_long{"artifact_path_invalid", path, "Artifact paths are limited to 512 bytes."};
  // Breaks two rules at once: 300 + 4 + 300 = 604 bytes is over the limit of 512, and the middle
  // segment is "..".
  const std::string long_outside = std::string(300, 'a') + "/../" + std::string(300, 'b');
  // Dots matter only when they make up a whole segment, so "a..b/c...pdf" passes while "a/.." does
  // not. The limit is inclusive: 512 bytes pass and 513 fail. "../a:b" would also leave the
  // folder, but its colon is reported first.
  const Case cases[] = {
      {"./a.pdf", std::nullopt},
      {"a//b.pdf", std::nullopt},
      {"a..b/c...pdf", std::nullopt},
      {" a.pdf", std::nullopt},
      {std::string(512, 'a'), std::nullopt},
      {std::string(513, 'a'), too_long},
      {"a/../b.pdf", outside("a/../b.pdf")},
      {"..", outside("..")},
      {"a/..", outside("a/..")},
      {long_outside, outside(long_outside)},  // the segment rule comes before the length
      {"/a.pdf", not_relative("/a.pdf")},
      {"C:/a.pdf", not_relative("C:/a.pdf")},
      {"a\\b.pdf", not_relative("a\\b.pdf")},
      {"../a:b", not_relative("../a:b")},  // not relative is found first
      {"", invalid},
      {" \t\n", invalid},
      {7, invalid},
      {nullptr, invalid},
  };
  for (const auto& c : cases) {
    const auto result = validate_relative_path(c.value, path);
    if (!c.expected) {
      // Fatal because the next line dereferences the result. Unlike the ASSERTs in expect_result,
      // this one ends the whole test at the first wrongly refused path.
      ASSERT_TRUE(result.has_value()) << c.value;
      EXPECT_EQ(*result, c.value.get<std::string>());  // returned untrimmed
    } else {
      expect_result(without_value(result), c.expected, c.value.dump());
    }
  }
  // A NUL inside the path is refused like a backslash.
  const std::string with_nul("a\0b.pdf", 7);
  // The length 7 given to with_nul is needed because construction from a plain literal would stop
  // at the NUL and leave just "a". The expected message is built from all seven bytes, so the
  // error has to quote the path with its NUL intact.
  expect_result(without_value(validate_relative_path(Json(with_nul), path)), not_relative(with_nul), "NUL");
}

TEST(Artifact, Urls) {
  struct Case {
    std::string text;
    bool allow_https;
    std::optional<std::string> message;  // code follows from the message
  };
  const Case cases[] = {
      {"https://anything.example/", true, std::nullopt},
      {"HTTPS://EXAMPLE.COM/", true, std::nullopt},
      {"https://example.com:443/path?q=1#f", true, std::nullopt},
      {"https://\\\\example.com/", true, std::nullopt},  // browsers skip extra slashes and backslashes
      {"http://localhost:3000/", true, std::nullopt},
      {"http://127.0.0.1", true, std::nullopt},
      {"http://[::1]:8080/", true, std::nullopt},
      // Loopback as the WHATWG host parser normalises it.
      {"HTTP://LocalHost/", true, std::nullopt},
      {"http://127.1/", true, std::nullopt},
      {"http://0x7f.0.0.1/", true, std::nullopt},
      {"http://0177.0.0.1/", true, std::nullopt},
      {"http://2130706433/", true, std::nullopt},
      {"http://127.0.0.1./", true, std::nullopt},
      {"http://%6cocalhost/", true, std::nullopt},
      {"http://127.0.0.%31/", true, std::nullopt},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd"
       "\x94/",
       true, std::nullopt},  // full-width letters map to localhost
      {"http://[0:0:0:0:0:0:0:1]/", true, std::nullopt},
      {"http://[0::0:1]:80/", true, std::nullopt},
      // Not loopback, or not http(s).
      {"http://localhost./", true, scheme_url},
      {"http://127.0.0.2/", true, scheme_url},
      {"http://[::ffff:127.0.0.1]/", true, scheme_url},
      {"http://256.0.0.1/", true, scheme_url},
      {"http://localhost.example.com/", true, scheme_url},
      {"http://example.com/", true, scheme_url},
      {"ftp://example.com/", true, scheme_url},
      {"https://user@example.com/", true, scheme_url},
      {"http://user:pw@localhost/", true, scheme_url},
      {"example.com", true, scheme_url},
      {"https://", true, scheme_url},
      {"https:///example.com", true, scheme_url},
      {" https://example.com/", true, scheme_url},
      // Web apps: plain http on loopback only.
      {"http://127.0.0.1:5173/", false, std::nullopt},
      {"http://[::1]:8080/", false, std::nullopt},
      {"https://127.0.0.1/", false, scheme_app},
      {"https://example.com/", false, scheme_app},
      {"http://example.com/", false, scheme_app},
      // Parses, or not, as a URL with a host.
      {"https://256.0.0.1/", true, url_host},
      {"https://1.2.3.4.5/", true, url_host},
      {"https://exa mple.com/", true, url_host},
      {"https://ex%ample.com/", true, url_host},
      {"https://example.com:65536/", true, url_host},
      {"https://example.com:8a/", true, url_host},
      {"https://[::1/", true, url_host},
      {"https://[::1::2]/", true, url_host},
      {"https://a<b/", true, url_host},
      {"https://\xc2\xad/", true, url_host},  // a soft hyphen maps to nothing: empty host
      {"https://example.com:65535/", true, std::nullopt},
      // Outcomes below were cross-checked against Node's WHATWG URL class.
      {"http://127.0.0.1\\@evil.com/", true, scheme_url},
      {"http://[::1]x/", true, scheme_url},
      {"http://0x/", true, scheme_url},
      {"http://4294967296/", true, scheme_url},
      {"https:\\\\example.com", true, scheme_url},
      {"https://example.com:", true, std::nullopt},
      {"https://[::1.2.3.4]/", true, std::nullopt},
      {"https://[::01.2.3.4]/", true, url_host},
      {"https://xn--a.de/", true, url_host},
      {"https://e\xe2\x80\x8dx.com/", true, url_host},  // a joiner outside its context
      {"https://exa\tmple.com/", true, url_spaces},     // tabs are dropped before parsing
      // White space and length.
      {"https://example.com/a b", true, url_spaces},
      {"https://example.com/\xc2\xa0", true, url_spaces},
      {"http://localhost:3000/ ", true, url_spaces},
      {"http://local\thost/", true, url_spaces},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true, std::nullopt},
      {"https://example.com/" + std::string(2049 - 20, 'a'), true, url_spaces},
  };
  for (const auto& c : cases) {
    std::optional<Expected> expected;
    if (c.message) {
      // Both scheme messages share one code; the remaining two messages share
      // artifact_url_invalid. A new message constant with the scheme code has to be added to this
      // condition, or its rows will expect the wrong code.
      const bool scheme = *c.message == scheme_url || *c.message == scheme_app;
      expected = Expected{scheme ? "artifact_url_scheme" : "artifact_url_invalid", "artifact.source.url", *c.message};
    }
    // The text is wrapped in a Json string, not parsed as JSON, so backslashes, tabs and raw bytes
    // reach the validator as the table spells them after C++ escapes.
    expect_result(validate_url_allowing(Json(c.text), "artifact.source.url", c.allow_https), expected, c.text);
  }
  // A value that is not a string gets the scheme error rather than a type error, and the error
  // carries the field path passed in, here readyUrl instead of the source URL.
  expect_result(validate_url_allowing(Json(5), "artifact.server.readyUrl", false),
                Expected{"artifact_url_scheme", "artifact.server.readyUrl", scheme_app}, "number");
}

// The artifact is kept as JSON text, not as a Json value, so that spellings such as 1, 1.0 and 1e0
// go through the parser and arrive as the number types it gives them.
struct ArtifactCase {
  std::string label;
  std::string artifact;
  bool require_fingerprint;
  std::optional<Expected> expected;
};

// Runs every row even after a failure, since expect_result returns only to this loop. The copy
// taken before the call checks that validation leaves the artifact as it was, with nothing
// trimmed, filled in or removed.
void run(const std::vector<ArtifactCase>& cases) {
  for (const auto& c : cases) {
    const Json value = parse(c.artifact);
    const Json before = value;
    expect_result(validate_artifact(value, c.require_fingerprint), c.expected, c.label);
    EXPECT_EQ(value, before) << c.label;
  }
}

// The accepted form is the prefix followed by 64 lower-case hex digits. The table varies one
// property at a time: 63 digits, a capital C in the last place, and another prefix are each
// treated as a missing fingerprint.
const std::string fingerprint = "sha256:" + std::string(64, 'c');
const std::string pdf = R"({"kind":"pdf","source":{"file":"docs/report.pdf"}})";
const std::string website = R"({"kind":"website","source":{"file":"site/index.html","root":"site"}})";
const std::string url = R"({"kind":"url","source":{"url":"https://example.com/"}})";
const std::string app =
    R"({"kind":"app","source":{"url":"http://127.0.0.1:5173/"},"server":{"command":"npm run dev"}})";

// Cuts the closing brace off base and appends the members, so {"kind":"url"} with "x":1 becomes
// {"kind":"url","x":1}. base must therefore end in its brace with no trailing space and already
// have a member, and members must not be empty, or the added comma makes the text unparsable.
// Nothing is escaped; callers pass finished JSON.
std::string with(const std::string& base, const std::string& members) {
  return base.substr(0, base.size() - 1) + "," + members + "}";
}

// Covers the top-level members and the source object. Many refusals share artifact_field_unknown:
// a name that is never accepted, and a known name on a kind that does not take it, such as root on
// a pdf. Only the path and message tell them apart.
TEST(Artifact, DetailsAndSources) {
  // This order is part of the expected message, so a new kind must be inserted at the same place
  // as in the validator's list.
  const std::string kinds = "website, pdf, video, image, markdown, url, app, docx, xlsx, pptx";
  const Expected kind_unsupported{"artifact_kind_unsupported", "artifact.kind",
                                  "Use one of " + kinds + " for artifact.kind."};
  const Expected fingerprint_missing{"artifact_fingerprint_missing", "artifact.fingerprint",
                                     "File artifacts are fingerprinted by Vostrek when submitted; resubmit the node."};
  // extensions is the kind's whole list joined with ", " in the order artifact_extensions gives.
  // The file is quoted as submitted, so the row with a trailing space expects "a.pdf " with that
  // space.
  const auto type_unsupported = [](std::string_view file, std::string_view kind, std::string_view extensions) {
    return Expected{"artifact_type_unsupported", "artifact.source.file",
                    "\"" + std::string(file) + "\" is not a supported " + std::string(kind) + " file (" +
                        std::string(extensions) + ")."};
  };
  // The entry must lie below the root. A root equal to the entry file itself is refused with this
  // error as well.
  const Expected outside_root{"artifact_entry_outside_root", "artifact.source.file",
                              "The website's entry file must sit inside its site root."};
  // Builds a website from an entry file and a root, pasted in unescaped, so neither may contain a
  // quote or backslash. Trailing slashes on the root do not matter: "site/" and "site//" both hold
  // site/... files. The match is by whole folder name, so "site2/index.html" is outside "site/"
  // although it starts with the same four letters. "." and "./" stand for the thread folder and
  // accept an entry at any depth.
  const auto site = [](std::string_view file, std::string_view root) {
    return R"({"kind":"website","source":{"file":")" + std::string(file) + R"(","root":")" + std::string(root) + "\"}}";
  };
  // A member that is not accepted is reported even before a bad kind, and of two such members the
  // one first in byte order wins: "Alpha" before "zeta", though the text lists zeta first. The
  // last group of rows fixes the later order as source, part, server, seed, viewport, fingerprint.
  // A file kind's fingerprint is examined only when the caller requires it, so 42 passes without
  // the flag. On url and app a fingerprint is refused either way, and the flag alone asks nothing
  // of them.
  run({
      {"pdf", pdf, false, std::nullopt},
      {"not an object", R"(["pdf"])", false,
       Expected{"artifact_invalid", "artifact", "Artifact details must be one object with kind and source."}},
      {"first unknown member in byte order", with(pdf, R"("zeta":1,"Alpha":2)"), false,
       Expected{"artifact_field_unknown", "artifact.Alpha",
                "Remove `Alpha`; artifact accepts only kind, source, part, viewport, fingerprint, server, seed."}},
      {"unknown member before a bad kind", R"({"kind":"PDF","x":1})", false,
       Expected{"artifact_field_unknown", "artifact.x",
                "Remove `x`; artifact accepts only kind, source, part, viewport, fingerprint, server, seed."}},
      {"kind capitalised", R"({"kind":"PDF","source":{"file":"a.pdf"}})", false, kind_unsupported},
      {"kind missing", R"({"source":{"file":"a.pdf"}})", false, kind_unsupported},
      {"kind number", R"({"kind":1,"source":{"file":"a.pdf"}})", false, kind_unsupported},
      {"source missing", R"({"kind":"pdf"})", false,
       Expected{"artifact_source_invalid", "artifact.source", "Artifact details need a source object."}},
      {"source text", R"({"kind":"url","source":"https://example.com/"})", false,
       Expected{"artifact_source_invalid", "artifact.source", "Artifact details need a source object."}},
      {"file source member", R"({"kind":"pdf","source":{"file":"a.pdf","url":"x"}})", false,
       Expected{"artifact_field_unknown", "artifact.source.url",
                "Remove `url`; artifact.source accepts only file, root."}},
      {"url source member", R"({"kind":"url","source":{"url":"https://example.com/","file":"a"}})", false,
       Expected{"artifact_field_unknown", "artifact.source.file", "Remove `file`; artifact.source accepts only url."}},
      {"url source missing url", R"({"kind":"url","source":{}})", false,
       Expected{"artifact_url_scheme", "artifact.source.url", scheme_url}},
      {"app source https", R"({"kind":"app","source":{"url":"https://example.com/"},"server":{"command":"x"}})", false,
       Expected{"artifact_url_scheme", "artifact.source.url", scheme_app}},
      {"file missing", R"({"kind":"pdf","source":{}})", false,
       Expected{"artifact_path_invalid", "artifact.source.file",
                "Give a relative path inside the thread folder, such as site/index.html."}},
      // Extensions.
      {"upper-case extension", R"({"kind":"pdf","source":{"file":"docs/Report.PDF"}})", false, std::nullopt},
      {"no dot", R"({"kind":"pdf","source":{"file":"notes"}})", false, type_unsupported("notes", "pdf", ".pdf")},
      {"dot in folder", R"({"kind":"website","source":{"file":"site.old/index","root":"."}})", false,
       type_unsupported("site.old/index", "website", ".html, .htm")},
      {"trailing space", R"({"kind":"pdf","source":{"file":"a.pdf "}})", false,
       type_unsupported("a.pdf ", "pdf", ".pdf")},
      {"leading space", R"({"kind":"pdf","source":{"file":" a.pdf"}})", false, std::nullopt},
      {"video mkv", R"({"kind":"video","source":{"file":"clip.mkv"}})", false,
       type_unsupported("clip.mkv", "video", ".mp4, .webm, .mov")},
      {"image GIF", R"({"kind":"image","source":{"file":"a/b.GIF"}})", false, std::nullopt},
      {"markdown", R"({"kind":"markdown","source":{"file":"README.markdown"}})", false, std::nullopt},
      {"docx as xlsx", R"({"kind":"xlsx","source":{"file":"a.docx"}})", false,
       type_unsupported("a.docx", "xlsx", ".xlsx")},
      // Site roots.
      {"root on pdf", R"({"kind":"pdf","source":{"file":"a.pdf","root":"."}})", false,
       Expected{"artifact_field_unknown", "artifact.source.root", "Only websites take a site root."}},
      {"root missing", R"({"kind":"website","source":{"file":"index.html"}})", false,
       Expected{"artifact_root_required", "artifact.source.root",
                "A website names its site root folder, the folder its pages, styles and scripts load from."}},
      {"root .", site("deep/er/index.htm", "."), false, std::nullopt},
      {"root ./", site("index.html", "./"), false, std::nullopt},
      {"root site/", site("site/index.html", "site/"), false, std::nullopt},
      {"root site//", site("site/a/index.html", "site//"), false, std::nullopt},
      {"entry outside root", site("index.html", "site/"), false, outside_root},
      {"entry in a sibling", site("site2/index.html", "site/"), false, outside_root},
      {"entry equal to root", site("site.html", "site.html"), false, outside_root},
      {"root absolute", site("site/index.html", "/site"), false,
       Expected{"artifact_path_not_relative", "artifact.source.root",
                "\"/site\" must be relative to the thread folder, such as site/index.html."}},
      {"root leaves", site("index.html", "../x"), false,
       Expected{"artifact_path_outside_thread", "artifact.source.root",
                "\"../x\" leaves the thread folder. Keep artifacts inside it."}},
      {"root blank", site("index.html", " "), false,
       Expected{"artifact_path_invalid", "artifact.source.root",
                "Give a relative path inside the thread folder, such as site/index.html."}},
      // Viewport.
      {"viewport on url", with(url, R"("viewport":"desktop")"), false, std::nullopt},
      {"viewport on app", with(app, R"("viewport":"phone")"), false, std::nullopt},
      {"viewport on website", with(website, R"("viewport":"tablet")"), false, std::nullopt},
      {"viewport capitalised", with(url, R"("viewport":"Desktop")"), false,
       Expected{"artifact_viewport_invalid", "artifact.viewport",
                "Only websites, web apps and URLs take a viewport: desktop, tablet or phone."}},
      {"viewport on pdf", with(pdf, R"("viewport":"desktop")"), false,
       Expected{"artifact_viewport_invalid", "artifact.viewport",
                "Only websites, web apps and URLs take a viewport: desktop, tablet or phone."}},
      // Fingerprints.
      {"pdf fingerprint required, absent", pdf, true, fingerprint_missing},
      {"pdf fingerprint required, present", with(pdf, "\"fingerprint\":\"" + fingerprint + "\""), true, std::nullopt},
      {"pdf fingerprint upper case", with(pdf, "\"fingerprint\":\"sha256:" + std::string(63, 'c') + "C\""), true,
       fingerprint_missing},
      {"pdf fingerprint 63 digits", with(pdf, "\"fingerprint\":\"sha256:" + std::string(63, 'c') + "\""), true,
       fingerprint_missing},
      {"pdf fingerprint other prefix", with(pdf, "\"fingerprint\":\"sha384:" + std::string(64, 'c') + "\""), true,
       fingerprint_missing},
      {"pdf fingerprint not examined", with(pdf, R"("fingerprint":42)"), false, std::nullopt},
      {"url fingerprint", with(url, "\"fingerprint\":\"" + fingerprint + "\""), false,
       Expected{"artifact_field_unknown", "artifact.fingerprint", "URL and web app artifacts carry no fingerprint."}},
      {"app fingerprint, required", with(app, R"("fingerprint":1)"), true,
       Expected{"artifact_field_unknown", "artifact.fingerprint", "URL and web app artifacts carry no fingerprint."}},
      {"url with the requirement", url, true, std::nullopt},
      // Order: the first failing step wins.
      {"bad part before missing server", R"({"kind":"app","source":{"url":"http://localhost/"},"part":[]})", false,
       Expected{"artifact_part_invalid", "artifact.part", "artifact.part must be an object."}},
      {"bad source before bad part", R"({"kind":"pdf","source":{"file":"a.txt"},"part":[]})", false,
       type_unsupported("a.txt", "pdf", ".pdf")},
      {"server before seed", with(pdf, R"("server":{},"seed":{})"), false,
       Expected{"artifact_field_unknown", "artifact.server", "Only web apps (kind app) take a server invoke."}},
      {"seed before viewport", with(pdf, R"("seed":{},"viewport":"x")"), false,
       Expected{"artifact_field_unknown", "artifact.seed", "Only websites and web apps take a starting state."}},
      {"viewport before fingerprint", with(pdf, R"("viewport":"x")"), true,
       Expected{"artifact_viewport_invalid", "artifact.viewport",
                "Only websites, web apps and URLs take a viewport: desktop, tablet or phone."}},
  });
}

// A part says where to open the artifact, and its allowed members depend on the kind. A misplaced
// member here gives artifact_part_invalid, not the artifact_field_unknown used for top-level and
// source members. It is also reported before the values are checked: the video row with end and
// page names page, although start is missing too.
TEST(Artifact, Parts) {
  const auto part_error = [](std::string path, std::string message) {
    return Expected{"artifact_part_invalid", std::move(path), std::move(message)};
  };
  const Expected page{"artifact_part_invalid", "artifact.part.page", "A PDF page is a whole number from 1."};
  const Expected slide{"artifact_part_invalid", "artifact.part.slide", "A slide is a whole number from 1."};
  // The error points at the part as a whole rather than at start or end, because the rule concerns
  // the pair: both present, start not negative, and end strictly greater. 0 to 0.5 passes and 5 to
  // 5 fails.
  const Expected segment{"artifact_part_invalid", "artifact.part",
                         "A video segment needs start and end in seconds, with end after start."};
  // Blank headings are refused, yet the surrounding spaces in " Install " are accepted. The limit
  // is 256 bytes inclusive, counted in bytes and not characters.
  const Expected heading{"artifact_part_invalid", "artifact.part.heading", "Give the heading text to open at."};
  // A second slash or a backslash right after the first slash is refused too, although the message
  // does not mention it. Browsers read such a route as the start of another host instead of a path
  // on the same site. White space is refused anywhere, including U+3000.
  const Expected route{"artifact_part_invalid", "artifact.part.route",
                       "A route starts with /, # or ? (for example /pricing or #/cart) and is at most 2048 bytes."};
  const std::string video = R"({"kind":"video","source":{"file":"v.mp4"}})";
  const std::string markdown = R"({"kind":"markdown","source":{"file":"a.md"}})";
  const std::string pptx = R"({"kind":"pptx","source":{"file":"deck.pptx"}})";
  const auto part = [](const std::string& base, const std::string& members) {
    return with(base, "\"part\":{" + members + "}");
  };
  // The text lands inside a JSON string unescaped, so a backslash in a route needs escaping twice:
  // "/\\\\x" in C++ is /\\x in the JSON and reaches the validator as /\x.
  const auto route_of = [&](const std::string& text) { return part(website, "\"route\":\"" + text + "\""); };

  // Page numbers must be integers in the JSON itself: 1.0 and 1e0 equal 1 but parse as floating
  // point and are refused. The top of the range is 2^53 - 1 = 9007199254740991, the last point up
  // to which a double holds every integer exactly. The vector is not const because the rows for
  // empty parts are appended below.
  std::vector<ArtifactCase> cases = {
      {"part not object", with(pdf, R"("part":"1")"), false,
       Expected{"artifact_part_invalid", "artifact.part", "artifact.part must be an object."}},
      {"page on image", R"({"kind":"image","source":{"file":"a.png"},"part":{"page":1}})", false,
       part_error("artifact.part.page", "Remove `page`; artifact.part accepts only .")},
      {"route on pdf", part(pdf, R"("route":"/")"), false,
       part_error("artifact.part.route", "Remove `route`; artifact.part accepts only page.")},
      {"page on video", part(video, R"("end":2,"page":1)"), false,
       part_error("artifact.part.page", "Remove `page`; artifact.part accepts only start, end.")},
      {"page 1", part(pdf, R"("page":1)"), false, std::nullopt},
      {"page 2^53-1", part(pdf, R"("page":9007199254740991)"), false, std::nullopt},
      {"page 2^53", part(pdf, R"("page":9007199254740992)"), false, page},
      {"page 0", part(pdf, R"("page":0)"), false, page},
      {"page -1", part(pdf, R"("page":-1)"), false, page},
      {"page 1.0", part(pdf, R"("page":1.0)"), false, page},
      {"page 1e0", part(pdf, R"("page":1e0)"), false, page},
      {"page text", part(pdf, R"("page":"1")"), false, page},
      {"slide 2", part(pptx, R"("slide":2)"), false, std::nullopt},
      {"slide 0", part(pptx, R"("slide":0)"), false, slide},
      {"segment 0 to 0.5", part(video, R"("start":0,"end":0.5)"), false, std::nullopt},
      {"segment 1.5 to 90", part(video, R"("start":1.5,"end":90)"), false, std::nullopt},
      {"segment 5 to 5", part(video, R"("start":5,"end":5)"), false, segment},
      {"segment from -1", part(video, R"("start":-1,"end":2)"), false, segment},
      {"end alone", part(video, R"("end":3)"), false, segment},
      {"start alone", part(video, R"("start":0)"), false, segment},
      {"start text", part(video, R"("start":"0","end":1)"), false, segment},
      {"heading", part(markdown, R"("heading":" Install ")"), false, std::nullopt},
      {"heading of spaces", part(markdown, R"("heading":"   ")"), false, heading},
      {"heading 256 bytes", part(markdown, "\"heading\":\"" + std::string(256, 'h') + "\""), false, std::nullopt},
      {"heading 257 bytes", part(markdown, "\"heading\":\"" + std::string(257, 'h') + "\""), false, heading},
      {"heading number", part(markdown, R"("heading":1)"), false, heading},
      {"route #/cart", route_of("#/cart"), false, std::nullopt},
      {"route ?a=1", route_of("?a=1"), false, std::nullopt},
      {"route /pricing", route_of("/pricing"), false, std::nullopt},
      {"route on url", part(url, R"("route":"/x")"), false, std::nullopt},
      {"route 2048 bytes", route_of("/" + std::string(2047, 'r')), false, std::nullopt},
      {"route 2049 bytes", route_of("/" + std::string(2048, 'r')), false, route},
      {"route pricing", route_of("pricing"), false, route},
      {"route //x", route_of("//x"), false, route},
      {"route slash backslash", route_of("/\\\\x"), false, route},
      {"route with space", route_of("/a b"), false, route},
      {"route with U+3000", route_of("/a\xe3\x80\x80"), false, route},
      {"route empty", route_of(""), false, route},
      {"route number", part(website, R"("route":1)"), false, route},
  };
  // An empty part passes for every kind.
  const std::string sources[] = {website,
                                 pdf,
                                 video,
                                 R"({"kind":"image","source":{"file":"a.svg"}})",
                                 markdown,
                                 url,
                                 app,
                                 R"({"kind":"docx","source":{"file":"a.docx"}})",
                                 R"({"kind":"xlsx","source":{"file":"a.xlsx"}})",
                                 pptx};
  // An empty part passes even for a video, so the demand for both start and end applies only once
  // one of them is given. The source text goes into the label so that a failure names its kind.
  for (const auto& source : sources) cases.push_back({"empty part: " + source, part(source, ""), false, std::nullopt});
  run(cases);
}

// Covers the server member, which an app must have and other kinds must not. Inside it, unknown
// members are reported as artifact_server_invalid, and a bad command is reported before a bad
// readyUrl.
TEST(Artifact, Servers) {
  // One message covers every refusal of the command: missing, not a string, blank, over 1024
  // bytes, or holding a control or invisible character. Such characters could make the command
  // shown to a user differ from the one that runs. Visible non-ASCII text such as an accented
  // letter passes, as does shell syntax like &&.
  const Expected command{"artifact_server_invalid", "artifact.server.command",
                         "Give one shell command line that starts the app in the thread folder, such as npm run dev."};
  const Expected idle{"artifact_server_invalid", "artifact.server.idleTimeoutMinutes",
                      "The idle timeout is a whole number of minutes from 1 to 1440 (default 60)."};
  // An app without its server. The shared app text already has one, and adding a second through
  // with would repeat the key in the object.
  const std::string base = R"({"kind":"app","source":{"url":"http://localhost:5173/"}})";
  const auto server = [&](const std::string& members) { return with(base, "\"server\":{" + members + "}"); };
  const auto command_of = [&](const std::string& text) { return server("\"command\":\"" + text + "\""); };
  // Absent and null are different: without the member the error is artifact_server_required, while
  // "server":null is artifact_server_invalid because the member is present with the wrong type.
  // The idle timeout follows the same rule, so null does not select the default. As with pages,
  // 60.0 is refused because it is not an integer in the JSON.
  run({
      {"app", app, false, std::nullopt},
      {"full server",
       server(
           R"("command":"npm run dev -- --port 5173","readyUrl":"http://127.0.0.1:5173/health","idleTimeoutMinutes":30)"),
       false, std::nullopt},
      {"server missing", base, false,
       Expected{"artifact_server_required", "artifact.server",
                "A web app names its server invoke: the command that starts it, such as {\"command\": \"npm run "
                "dev\"}."}},
      {"server on url", with(url, R"("server":{"command":"x"})"), false,
       Expected{"artifact_field_unknown", "artifact.server", "Only web apps (kind app) take a server invoke."}},
      {"server text", with(base, R"("server":"npm run dev")"), false,
       Expected{"artifact_server_invalid", "artifact.server", "artifact.server must be an object with a command."}},
      {"server null", with(base, R"("server":null)"), false,
       Expected{"artifact_server_invalid", "artifact.server", "artifact.server must be an object with a command."}},
      {"unknown server member", server(R"("command":"x","cwd":"/")"), false,
       Expected{"artifact_server_invalid", "artifact.server.cwd",
                "Remove `cwd`; artifact.server accepts only command, readyUrl, idleTimeoutMinutes."}},
      {"command 1024 bytes", command_of(std::string(1024, 'c')), false, std::nullopt},
      {"command 1025 bytes", command_of(std::string(1025, 'c')), false, command},
      {"command missing", server(R"("idleTimeoutMinutes":5)"), false, command},
      {"command number", server(R"("command":5)"), false, command},
      {"command of spaces", command_of("   "), false, command},
      {"command with tab", command_of("npm\\trun dev"), false, command},
      {"command with line feed", command_of("npm run dev\\nrm -rf x"), false, command},
      {"command with DEL", command_of("npm\\u007f"), false, command},
      {"command with U+0085", command_of("npm\xc2\x85"), false, command},
      {"command with U+00AD", command_of("np\xc2\xadm"), false, command},
      {"command with U+200B", command_of("npm\xe2\x80\x8brun"), false, command},
      {"command with U+202E", command_of("npm \xe2\x80\xae"), false, command},
      {"command with U+2066", command_of("npm \xe2\x81\xa6"), false, command},
      {"command with U+FEFF", command_of("\xef\xbb\xbfnpm"), false, command},
      {"command with tag character", command_of("npm\xf3\xa0\x80\x81"), false, command},
      {"command with accents", command_of("echo caf\xc3\xa9 && npm start"), false, std::nullopt},
      {"readyUrl https", server(R"("command":"x","readyUrl":"https://localhost/")"), false,
       Expected{"artifact_url_scheme", "artifact.server.readyUrl", scheme_app}},
      {"readyUrl with a space", server(R"("command":"x","readyUrl":"http://localhost/a b")"), false,
       Expected{"artifact_url_invalid", "artifact.server.readyUrl", url_spaces}},
      {"command before readyUrl", server(R"("command":"","readyUrl":"https://localhost/")"), false, command},
      {"idle 1", server(R"("command":"x","idleTimeoutMinutes":1)"), false, std::nullopt},
      {"idle 1440", server(R"("command":"x","idleTimeoutMinutes":1440)"), false, std::nullopt},
      {"idle 0", server(R"("command":"x","idleTimeoutMinutes":0)"), false, idle},
      {"idle 1441", server(R"("command":"x","idleTimeoutMinutes":1441)"), false, idle},
      {"idle 60.0", server(R"("command":"x","idleTimeoutMinutes":60.0)"), false, idle},
      {"idle null", server(R"("command":"x","idleTimeoutMinutes":null)"), false, idle},
  });
}

// Covers the starting state, which website and app accept. Both may seed localStorage, but only an
// app may seed cookies; a website is refused even an empty cookie list, with a message of its own.
// The size limit is checked before the entries.
TEST(Artifact, Seeds) {
  const Expected storage{"artifact_seed_invalid", "artifact.seed.localStorage",
                         "localStorage is an object of at most 64 string values, such as {\"cart\": \"[]\"}."};
  // Every fault in the list, from its type down to one cookie's path, gives this same error with
  // no index, so a failing row cannot show from the message which cookie rule was applied.
  const Expected cookies{"artifact_seed_invalid", "artifact.seed.cookies",
                         "cookies is a list of at most 64 {name, value, path?} objects; names use letters, digits, -, "
                         "_ and ."};
  const Expected too_big{"artifact_seed_invalid", "artifact.seed",
                         "A starting state is at most 16 KiB. Keep test values small."};
  const auto seed = [](const std::string& base, const std::string& members) {
    return with(base, "\"seed\":{" + members + "}");
  };
  // Writes count string entries, so entries(2) gives "localStorage":{"k0":"v","k1":"v"}. The
  // numbered keys must differ, since repeated keys would collapse into one and 65 entries would no
  // longer exceed the limit of 64. The text stays far below 16 KiB, so the count is what fails.
  const auto entries = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"v\"");
    return "\"localStorage\":{" + out + "}";
  };
  // Repeats the same cookie count times, which works because a list keeps duplicates. The
  // 64-cookie row therefore also shows that repeated names are accepted.
  const auto cookie_list = [](const std::string& cookie, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + cookie;
    return "\"cookies\":[" + out + "]";
  };
  // Compact text of {"localStorage":{"k":"<pad>"}} is 25 bytes plus the pad.
  const auto sized = [](std::size_t bytes) {
    // Returns only the member; the seed lambda adds the outer braces, which the 25 already
    // includes. For 16384 the pad is 16359 characters, and one more character crosses the limit.
    // bytes must be at least 25, because the subtraction is unsigned and would wrap to a huge
    // length.
    return "\"localStorage\":{\"k\":\"" + std::string(bytes - 25, 'x') + "\"}";
  };
  // An accepted cookie that uses each punctuation mark allowed in a name and has an empty value.
  // At 47 bytes, 65 copies with their commas take 3119 bytes, so the 65-cookie row fails on the
  // count and not on the size.
  const std::string cookie = R"({"name":"session_id-1.a","value":"","path":"/"})";
  // The size row followed by "cookies":1 breaks three rules on a website, and the size is the one
  // reported. The cookie rows change one thing each: a space in the name, a semicolon or U+0085 in
  // the value, a path without a leading slash, or a member such as domain that cookies do not
  // take.
  run({
      {"website localStorage", seed(website, R"("localStorage":{"cart":"[]"})"), false, std::nullopt},
      {"app localStorage and cookies", seed(app, R"("localStorage":{},"cookies":[{"name":"a","value":"b"}])"), false,
       std::nullopt},
      {"seed on url", seed(url, ""), false,
       Expected{"artifact_field_unknown", "artifact.seed", "Only websites and web apps take a starting state."}},
      {"seed list", with(website, R"("seed":[])"), false,
       Expected{"artifact_seed_invalid", "artifact.seed",
                "artifact.seed must be an object with localStorage and/or cookies."}},
      {"unknown seed member", seed(website, R"("sessionStorage":{})"), false,
       Expected{"artifact_seed_invalid", "artifact.seed.sessionStorage",
                "Remove `sessionStorage`; artifact.seed accepts only localStorage, cookies."}},
      {"seed of 16384 bytes", seed(website, sized(16384)), false, std::nullopt},
      {"seed of 16385 bytes", seed(website, sized(16385)), false, too_big},
      {"size before entries", seed(website, sized(16385) + R"(,"cookies":1)"), false, too_big},
      {"64 entries", seed(website, entries(64)), false, std::nullopt},
      {"65 entries", seed(website, entries(65)), false, storage},
      {"number value", seed(website, R"("localStorage":{"n":1})"), false, storage},
      {"localStorage list", seed(website, R"("localStorage":["a"])"), false, storage},
      {"cookies on website", seed(website, R"("cookies":[])"), false,
       Expected{"artifact_seed_invalid", "artifact.seed.cookies",
                "Only web apps take seeded cookies; a website can seed localStorage."}},
      {"64 cookies", seed(app, cookie_list(cookie, 64)), false, std::nullopt},
      {"65 cookies", seed(app, cookie_list(cookie, 65)), false, cookies},
      {"cookies object", seed(app, R"("cookies":{"name":"a","value":"b"})"), false, cookies},
      {"cookie name with space", seed(app, cookie_list(R"({"name":"a b","value":""})", 1)), false, cookies},
      {"cookie name empty", seed(app, cookie_list(R"({"name":"","value":""})", 1)), false, cookies},
      {"cookie value with ;", seed(app, cookie_list(R"({"name":"a","value":"x;y"})", 1)), false, cookies},
      {"cookie value with U+0085", seed(app, cookie_list("{\"name\":\"a\",\"value\":\"x\xc2\x85\"}", 1)), false,
       cookies},
      {"cookie value missing", seed(app, cookie_list(R"({"name":"a"})", 1)), false, cookies},
      {"cookie value number", seed(app, cookie_list(R"({"name":"a","value":1})", 1)), false, cookies},
      {"cookie path x", seed(app, cookie_list(R"({"name":"a","value":"","path":"x"})", 1)), false, cookies},
      {"cookie path with tab", seed(app, cookie_list(R"({"name":"a","value":"","path":"/\t"})", 1)), false, cookies},
      {"cookie with domain", seed(app, cookie_list(R"({"name":"a","value":"","domain":"localhost"})", 1)), false,
       cookies},
      {"cookie not object", seed(app, R"("cookies":["a=b"])"), false, cookies},
  });
}

// Checks the layer rules on bare member data, an id text and whether the node has artifact
// details, so no nodes need building. A row sets validation, issue or neither, because the two
// kinds of error are compared in different ways.
TEST(Artifact, RendererMembers) {
  struct Case {
    std::string label;
    std::optional<std::string_view> renderer;
    std::vector<RendererMember> members;
    std::size_t edges;
    std::optional<Expected> validation;  // a Validation error
    std::optional<Expected> issue;       // a ValidationIssues error with this one issue
  };
  // The tail carries the count and the full stop. It has two forms: a wrong number of nodes gives
  // "2 node(s).", while the right number without details gives "1 node(s) without artifact
  // details."
  const auto count = [](std::string_view tail) {
    return Expected{
        "artifact_layer_member_count", "nodes",
        "An artifact layer holds exactly one node with artifact details; this one has " + std::string(tail)};
  };
  const auto unsupported = [](std::string_view renderer) {
    return Expected{
        "layer_renderer_unsupported", "renderer",
        "Unknown layer renderer \"" + std::string(renderer) + "\". Omit renderer for a graph, or use \"artifact\"."};
  };
  // An absent renderer means a graph layer, but the words "graph" and "" are refused: the only
  // accepted name is "artifact", in lower case. In the graph row with two artifact nodes, 12 and
  // 13, one issue is expected and it names the first. The unsupported renderers with no members
  // expect the renderer error, not the member count, so the name is checked first.
  const Case cases[] = {
      {"graph of plain nodes", std::nullopt, {{"1", false}, {"2", false}}, 3, std::nullopt, std::nullopt},
      {"graph with artifact node",
       std::nullopt,
       {{"1", false}, {"12", true}, {"13", true}},
       0,
       std::nullopt,
       Expected{"artifact_node_outside_artifact_layer", "renderer",
                "Node 12 has artifact details. Put it alone in a layer whose renderer is \"artifact\", and open that "
                "layer with a navigate action."}},
      {"artifact layer", "artifact", {{"5", true}}, 0, std::nullopt, std::nullopt},
      {"artifact layer with an edge",
       "artifact",
       {{"5", true}},
       1,
       Expected{"artifact_layer_edges", "edges", "An artifact layer has no edges."},
       std::nullopt},
      {"artifact layer of two", "artifact", {{"5", true}, {"6", true}}, 0, count("2 node(s)."), std::nullopt},
      {"artifact layer of one plain node",
       "artifact",
       {{"5", false}},
       0,
       count("1 node(s) without artifact details."),
       std::nullopt},
      {"empty artifact layer", "artifact", {}, 0, count("0 node(s)."), std::nullopt},
      {"graph renderer", "graph", {}, 0, unsupported("graph"), std::nullopt},
      {"capitalised", "Artifact", {{"5", true}}, 0, unsupported("Artifact"), std::nullopt},
      {"empty renderer", "", {}, 0, unsupported(""), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = validate_renderer_members(c.renderer, c.members, c.edges);
    if (!c.issue) {
      expect_result(result, c.validation, c.label);
      continue;
    }
    // These ASSERTs stand in the test body, so a failure here ends the whole table, unlike one in
    // expect_result. They must be fatal because the lines after them dereference the pointer and
    // read the first issue.
    ASSERT_FALSE(result.has_value()) << c.label;
    const auto* issues = result.error().get_if<GraphError::ValidationIssues>();
    ASSERT_NE(issues, nullptr) << c.label;
    ASSERT_EQ(issues->issues.size(), 1u) << c.label;
    EXPECT_EQ(issues->issues[0], ValidationIssue(c.issue->code, c.issue->path, c.issue->message)) << c.label;
    // The error's own message must repeat that of its single issue, so a caller that shows only
    // the outer text still names the node.
    EXPECT_EQ(issues->message, c.issue->message) << c.label;
  }
}

// Covers the entry point that takes real nodes and must reach the same verdicts as the member
// check above, turning numeric ids into text and the presence of details into the flag.
TEST(Artifact, LayerRendererFromNodes) {
  const auto node = [](std::int64_t id, bool artifact) {
    GraphNode n{.id = NodeId::unchecked(id)};
    // These details have no source, which validate_artifact would refuse, yet the single-node
    // layer below is accepted. The layer check looks at whether details are present, not at
    // whether they are valid.
    if (artifact) n.artifact = Json{{"kind", "pdf"}};
    return n;
  };
  // The plain node comes first, so the check has to look past it to find node 41.
  const std::vector<GraphNode> mixed = {node(3, false), node(41, true)};
  const auto graph = validate_layer_renderer(std::nullopt, mixed, 0);
  ASSERT_FALSE(graph.has_value());
  // Searches for one sentence instead of the full text, so the wording display() puts around the
  // message can change without breaking this test.
  EXPECT_NE(graph.error().display().find("Node 41 has artifact details."), std::string::npos);

  const std::vector<GraphNode> single = {node(41, true)};
  EXPECT_TRUE(validate_layer_renderer("artifact", single, 0).has_value());
  // Passes the renderer as an optional string, after the absent value and the literal used above,
  // so all three forms must keep converting to the parameter type. Two edges on an otherwise
  // accepted layer make the edge rule the one that fails.
  const std::optional<std::string> stored = "artifact";
  expect_result(validate_layer_renderer(stored, single, 2),
                Expected{"artifact_layer_edges", "edges", "An artifact layer has no edges."}, "edges");
}

}  // namespace model_artifact_test
}  // namespace vostrek::graph
