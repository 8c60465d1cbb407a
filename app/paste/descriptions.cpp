// The typed description of the record the Vocabulary page receives from vocabulary_mishearings.
#include "app/commands/registry.h"
#include "app/paste/register_commands.h"

namespace pravik::paste {

void describe_paste_types(commands::TypeTable& types) {
  namespace t = commands::t;
  commands::NamedType m;
  m.key.name = "Mishearing";
  m.doc = "A word the speech model keeps writing where one of the custom words was meant.";
  m.kind = commands::NamedType::Kind::record;
  m.fields = {{"word", t::string(), false, "The custom word that was meant, as the vocabulary has it."},
              {"heard", t::string(), false, "What the transcripts say instead: one or two lower-case words."},
              {"times", t::u32(), false, "In how many recent dictations it was found (at least 3)."},
              {"example", t::string(), false, "A few words around it in the newest dictation that has it."}};
  types.define(std::move(m));
}

}  // namespace pravik::paste
