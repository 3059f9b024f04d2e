/*
 * Completes on its first resumption without touching any storage.
 */
#include "app/storage/remembered_session.h"

namespace velt {

asio::awaitable<void> RememberedSessionStore::clear() const { co_return; }

}  // namespace velt
