/*
 * Builds the environment and argument list of the Git commands the inspection runs, and starts the
 * standard form. Each environment begins as a copy of the server's, is scrubbed, and only then
 * receives its fixed settings, since the scrub would remove several of them again. Arguments are
 * laid out as "-c" settings, then "-C" where the form uses it, then the caller's subcommand,
 * because Git accepts its global options only before the subcommand. The finished PreparedCommand
 * goes to run_prepared_command, which does the running.
 */
#include "app_server/environment/git_environment.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/process/run.h"

namespace vostrek::app_server::environment {

namespace {

// Matched exactly, including letter case. The size must follow the list: one name too many does
// not compile, and one too few leaves an empty name at the end.
constexpr std::array<std::string_view, 37> scrubbed_names{
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",
    "GIT_SHALLOW_FILE",
    "GIT_GRAFT_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_CONFIG",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_NOSYSTEM",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_SYSTEM",
    "GIT_EXEC_PATH",
    "GIT_TEMPLATE_DIR",
    "GIT_TRACE",
    "GIT_TRACE2",
    "GIT_TRACE2_EVENT",
    "GIT_TRACE2_PERF",
    "GIT_TRACE_BARE",
    "GIT_TRACE_CURL",
    "GIT_TRACE_CURL_NO_DATA",
    "GIT_TRACE_FSMONITOR",
    "GIT_TRACE_PACKET",
    "GIT_TRACE_PACKFILE",
    "GIT_TRACE_PACK_ACCESS",
    "GIT_TRACE_PERFORMANCE",
    "GIT_TRACE_REFS",
    "GIT_TRACE_SETUP",
    "GIT_TRACE_SHALLOW",
    "GIT_REDIRECT_STDOUT",
    "GIT_REDIRECT_STDERR",
};

// Families with open-ended names, such as GIT_CONFIG_KEY_0 and GIT_CONFIG_KEY_1. Entries must be
// in upper case, because names are upper-cased before they are compared.
constexpr std::array<std::string_view, 4> scrubbed_prefixes{"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_TRACE",
                                                            "GIT_REDIRECT_"};

// Prefixes are ASCII, so comparing the upper-cased bytes is the same as
// comparing the name's text with invalid bytes replaced.
bool has_scrubbed_prefix(std::string_view name) {
  std::string upper(name);
  // Done by hand so that the server's locale has no say: 'g' (103) becomes 'G' (71), and bytes
  // outside a to z pass unchanged.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
  });
  return std::any_of(scrubbed_prefixes.begin(), scrubbed_prefixes.end(),
                     [&](std::string_view prefix) { return upper.starts_with(prefix); });
}

// Cuts at the first '=', so "GIT_DIR=/a=b" gives "GIT_DIR"; an entry without '=' is returned
// whole. The result points into `entry` and must not outlive it.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Two list elements, so a value with spaces stays a single argument.
void add_config(std::vector<std::string>& arguments, std::string value) {
  arguments.emplace_back("-c");
  arguments.push_back(std::move(value));
}

// The order is kept because Git treats safe.directory as a list in which an empty value discards
// the entries before it.
void append_safe_directories(std::vector<std::string>& arguments, const std::vector<std::string>& directories) {
  for (const auto& directory : directories) add_config(arguments, "safe.directory=" + directory);
}

// Looks only at the first argument, so callers must put the subcommand there and no option before
// it.
bool is_listing(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == "ls-files";
}

}  // namespace

// Removes duplicates of the name too. `name` must not point into this object's own entries, which
// move or vanish during the erase.
void ChildEnvironment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& entry) { return entry_name(entry) == name; });
}

// Removing first leaves exactly one entry for the name, so the child cannot pick up an older
// value. The new entry goes to the end.
void ChildEnvironment::set(std::string_view name, std::string_view value) {
  remove(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
}

ChildEnvironment server_environment() { return ChildEnvironment(process::current_environment()); }

void sanitize_git_environment(ChildEnvironment& environment) {
  // The names are copied out first: removing during the walk would invalidate both the loop and
  // the views that entry_name returns.
  std::vector<std::string> prefixed;
  for (const auto& entry : environment.entries()) {
    const auto name = entry_name(entry);
    if (has_scrubbed_prefix(name)) prefixed.emplace_back(name);
  }
  for (const auto& name : prefixed) environment.remove(name);
  for (const auto name : scrubbed_names) environment.remove(name);
  // Set after the removals. The first makes Git ignore the system-wide attributes file; the second
  // stops a partial clone from fetching missing objects over the network during a read.
  environment.set("GIT_ATTR_NOSYSTEM", "1");
  environment.set("GIT_NO_LAZY_FETCH", "1");
}

ChildEnvironment isolated_environment() {
  ChildEnvironment environment = server_environment();
  sanitize_git_environment(environment);
  // Must follow the scrub, which removes these three names.
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  environment.set("GIT_CONFIG_SYSTEM", "/dev/null");
  environment.set("GIT_CONFIG_GLOBAL", "/dev/null");
  environment.set("GIT_OPTIONAL_LOCKS", "0");
  // Overrides LANG and the other LC_ variables; inspect_folder searches Git's error text and
  // relies on the untranslated wording.
  environment.set("LC_ALL", "C");
  return environment;
}

// Unlike isolated_environment, leaves the system and global configuration visible, since reading
// it is the purpose of the commands that use this.
ChildEnvironment configuration_reading_environment() {
  ChildEnvironment environment = server_environment();
  sanitize_git_environment(environment);
  environment.set("GIT_OPTIONAL_LOCKS", "0");
  environment.set("LC_ALL", "C");
  return environment;
}

void append_safety_arguments(std::vector<std::string>& arguments, const GitSafetyOverrides& overrides) {
  append_safe_directories(arguments, overrides.safe_directories);
  // Pairs keep their order because for a single-valued key Git uses the last value given.
  for (const auto& [key, value] : overrides.config_overrides) add_config(arguments, key + "=" + value);
}

PreparedCommand standard_command(const std::string& folder, const GitSafetyOverrides& overrides,
                                 const std::vector<std::string>& arguments) {
  PreparedCommand command{.environment = isolated_environment().take()};
  append_safety_arguments(command.arguments, overrides);
  // Each entry is a key prefix: "filter.x" yields "filter.x.clean=", "filter.x.process=" and
  // "filter.x.required=false". The last is needed because Git treats a required filter without a
  // command as an error.
  for (const auto& filter : overrides.neutralized_filters) {
    add_config(command.arguments, filter + ".clean=");
    add_config(command.arguments, filter + ".process=");
    add_config(command.arguments, filter + ".required=false");
  }
  // Placed after the overrides so that it wins: a core.fsmonitor hook from the user's
  // configuration may be among them, and Git would run it.
  add_config(command.arguments, "core.fsmonitor=false");
  add_config(command.arguments, "core.untrackedCache=false");
  command.arguments.emplace_back("-C");
  command.arguments.push_back(folder);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  if (is_listing(arguments)) command.output_cap = listing_output_cap;
  return command;
}

// Leaves neutralized_filters unused: check-attr reports which attributes apply to a path and runs
// no filter.
PreparedCommand attribute_query_command(const std::string& root, const GitSafetyOverrides& overrides,
                                        const std::vector<std::string>& arguments) {
  PreparedCommand command{.environment = isolated_environment().take()};
  append_safety_arguments(command.arguments, overrides);
  // check-attr reads the index, and a repository's own core.fsmonitor
  // would run its hook there.
  add_config(command.arguments, "core.fsmonitor=false");
  command.arguments.emplace_back("-C");
  command.arguments.push_back(root);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

PreparedCommand shadow_diff_form(const std::string& root, const std::string& shadow_directory,
                                 const std::string& object_directory, const GitSafetyOverrides& overrides,
                                 const std::vector<std::string>& arguments) {
  ChildEnvironment environment = isolated_environment();
  // These four names are among those the scrub removes, so they are set on the finished
  // environment. Git then takes its directory and index from the shadow, but files from the real
  // work tree and objects from `object_directory`.
  environment.set("GIT_DIR", shadow_directory);
  environment.set("GIT_WORK_TREE", root);
  environment.set("GIT_INDEX_FILE", shadow_directory + "/index");
  environment.set("GIT_OBJECT_DIRECTORY", object_directory);
  // The child starts in the root itself, so no "-C" is needed and relative paths in the arguments
  // are resolved there.
  PreparedCommand command{.environment = std::move(environment).take(), .working_directory = root};
  append_safety_arguments(command.arguments, overrides);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

PreparedCommand shadow_listing_form(const std::string& root, const std::string& shadow_directory,
                                    const std::string& index_file, const std::string& object_directory,
                                    const GitSafetyOverrides& overrides, const std::vector<std::string>& arguments) {
  ChildEnvironment environment = isolated_environment();
  environment.set("GIT_DIR", shadow_directory);
  environment.set("GIT_WORK_TREE", root);
  // Passed separately from the shadow directory, so a listing can read an index other than the one
  // shadow_diff_form uses.
  environment.set("GIT_INDEX_FILE", index_file);
  environment.set("GIT_OBJECT_DIRECTORY", object_directory);
  PreparedCommand command{.environment = std::move(environment).take(), .working_directory = root};
  append_safety_arguments(command.arguments, overrides);
  for (const auto& filter : overrides.neutralized_filters) {
    add_config(command.arguments, filter + ".clean=");
    add_config(command.arguments, filter + ".process=");
    add_config(command.arguments, filter + ".required=false");
  }
  add_config(command.arguments, "core.fsmonitor=false");
  add_config(command.arguments, "core.untrackedCache=false");
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.output_cap = listing_output_cap;
  return command;
}

// Only the safe directories are passed. Git reports "-c" settings as configuration too, so handing
// the overrides back here would mix earlier values into the reading.
PreparedCommand configuration_read_command(const std::string& root, const std::vector<std::string>& safe_directories,
                                           const std::vector<std::string>& arguments) {
  PreparedCommand command{.environment = configuration_reading_environment().take()};
  append_safe_directories(command.arguments, safe_directories);
  command.arguments.emplace_back("-C");
  command.arguments.push_back(root);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

// Adds no "-c" setting at all, so the answer reflects only the configuration Git finds by itself
// from `folder`.
PreparedCommand protected_configuration_read_command(const std::string& folder,
                                                     const std::vector<std::string>& arguments) {
  return PreparedCommand{
      .arguments = arguments, .environment = configuration_reading_environment().take(), .working_directory = folder};
}

GitResult<GitOutput> run_standard(const std::string& folder, const std::vector<std::string>& arguments,
                                  const GitSafetyOverrides& overrides, Clock::duration timeout) {
  return run_prepared_command(standard_command(folder, overrides, arguments), timeout);
}

// The timeout is worked out anew for each command, so a chain of them shares one deadline: with
// 1.4 s of 2 s used, the next command gets 600 ms.
GitResult<GitOutput> run_git(const std::string& folder, const std::vector<std::string>& arguments,
                             const GitSafetyOverrides& overrides, Clock::time_point deadline) {
  auto left = remaining_until(deadline);
  if (!left) return std::unexpected(std::move(left.error()));
  return run_standard(folder, arguments, overrides, *left);
}

}  // namespace vostrek::app_server::environment
