/*
 * Keeps each thread's running transactions as a linked stack: constructing a scope puts it on top
 * and destroying it restores the one below, so scopes must end in reverse order on their own
 * thread.
 */
#include "call_scope.h"

namespace binder_host {

namespace {

thread_local const CallScope* tInnermostScope __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

CallScope::CallScope(Session* session, Channel* channel, uint32_t transactionId, uid_t uid,
                     pid_t pid)
    : session_(session),
      channel_(channel),
      transactionId_(transactionId),
      uid_(uid),
      pid_(pid),
      outer_(tInnermostScope) {
    tInnermostScope = this;
}

CallScope::~CallScope() { tInnermostScope = outer_; }

const CallScope* CallScope::current() { return tInnermostScope; }

const CallScope* CallScope::currentFor(const Session* session) {
    // Walks outwards, passing over nested transactions of other sessions.
    for (const CallScope* scope = tInnermostScope; scope != nullptr; scope = scope->outer_) {
        if (scope->session_ == session) return scope;
    }
    return nullptr;
}

}  // namespace binder_host
