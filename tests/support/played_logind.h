#pragma once
// logind as a test plays it on a private bus: a client that owns
// org.freedesktop.login1 and sends the manager's PrepareForSleep. Its calls
// block until the bus has them, which the program's side (GDBus's worker)
// does not mind.

#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace velt::test {

class PlayedLogind {
 public:
  enum class Name { owned, notOwned };

  // Connects to the bus at `address`; with Name::notOwned it is any other
  // client sending the same signal. Throws std::runtime_error.
  explicit PlayedLogind(const std::string& address, Name name = Name::owned);
  ~PlayedLogind();
  PlayedLogind(const PlayedLogind&) = delete;
  PlayedLogind& operator=(const PlayedLogind&) = delete;

  void prepareForSleep(bool sleeping);
  // PrepareForSleep with any arguments (`parameters` is consumed).
  void prepareForSleep(GVariant* parameters);

 private:
  GDBusConnection* _connection = nullptr;
};

}  // namespace velt::test
