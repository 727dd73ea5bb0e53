#pragma once

#include <cstdint>

#include "operations/Frontend.h"
#include "operations/Session.h"

namespace pelta::transfer {

// The upload display: the three work events of a file store and the clock's tick.
void WorkBegin(operations::Session& session, operations::Frontend& ui);
void Work(operations::Session& session, operations::Frontend& ui, int64_t workCount);
void WorkEnd(operations::Session& session, operations::Frontend& ui);
void TimerTick(operations::Session& session, operations::Frontend& ui);

}  // namespace pelta::transfer
