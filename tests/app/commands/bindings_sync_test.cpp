// The pages' typed bindings (pages/src/bridge/commands.ts) must name every command of the native
// table, in its order, with its payload keys and its result form; a page built against another
// list would call names the dispatcher does not know.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/commands/registry.h"

using namespace pravik::commands;

TEST(PageBindings, FollowTheCommandTable) {
  std::ifstream in(std::string(PRAVIK_SOURCE_DIR) + "/pages/src/bridge/commands.ts");
  ASSERT_TRUE(in) << "pages/src/bridge/commands.ts is missing";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::regex call(
      R"re((\w+): \([^)]*\): [^=]+=> invoke(Fallible|Value|Nothing)(?:<[^(]*>)?\("(\w+)", \{ ?([^}]*?) ?\}\))re");
  CommandRegistry r;
  command_type_collector(r);
  std::size_t i = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
       ++it, ++i) {
    const auto& m = *it;
    ASSERT_LT(i, r.size());
    const CommandSpec& spec = r.entries()[i].spec;
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(m[3].str(), spec.name);
    EXPECT_EQ(m[1].str(), camel_key(spec.name));
    std::string keys;
    for (const auto& a : spec.args) keys += (keys.empty() ? "" : ", ") + a.key;
    EXPECT_EQ(m[4].str(), keys);
    const char* form = spec.result == ResultForm::nothing ? "Nothing"
                       : spec.result == ResultForm::value ? "Value"
                                                          : "Fallible";
    EXPECT_EQ(m[2].str(), form);
  }
  EXPECT_EQ(i, r.size());
}
