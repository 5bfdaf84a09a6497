#include "host/machine/shell_reply.h"

#include <utility>

namespace lw {

Reply Shell::reply(const Result& result, Reply ok)
{
    if (auto text = replyText(result)) {
        return ReplyCase::Error{std::move(*text)};
    }
    return ok;
}

} // namespace lw
