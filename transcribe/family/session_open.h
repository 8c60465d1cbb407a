// A family's new session as every family opens one: the refusal of a missing or foreign model, the
// caller's parameters copied, then the family's own set-up (its flash defaults, its cache), which
// may refuse the session with its status. The session is handed out only when all of it holds.
#pragma once

#include <memory>

#include "core/model.h"
#include "core/registry.h"
#include "transcribe.h"

namespace transcribe::family {

// setup(Session&, const Model&) answers TRANSCRIBE_OK or the status that refuses the session.
template <class Session, class Model, class Setup>
int open_session(transcribe_model* model, const transcribe_session_params& params, const FamilyOps& ops,
                 transcribe_session** out, Setup&& setup) {
  if (model == nullptr || out == nullptr || model->ops != &ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::unique_ptr<Session> s(new Session(model));
  copy_session_params(*s, params);
  if (const int rc = setup(*s, *static_cast<const Model*>(model)); rc != TRANSCRIBE_OK) return rc;
  *out = s.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::family
