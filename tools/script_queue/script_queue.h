#pragma once
// The scripted answers a test server gives in place of its own: the CONNECT
// proxy, the SOCKS5 server, the test hosts and the reference controller
// keep theirs alike. Each answer has `times`: -1 answers every match and is
// never used up, n > 0 answers the next n matches, 0 is never added.

#include <list>
#include <optional>
#include <utility>
#include <variant>

namespace velt::tools {

// `Key` is what a script is for (a path, a method and path, or nothing),
// `Answer` a struct with an int `times`.
template <typename Answer, typename Key = std::monostate>
class ScriptQueue {
 public:
  // Adds `answer` for `key` after the others.
  void add(Key key, Answer answer) {
    if (answer.times == 0) return;
    _entries.push_back(Entry{std::move(key), std::move(answer)});
  }
  void add(Answer answer) { add(Key{}, std::move(answer)); }

  // The first answer, in the order added, for which `matches(key, answer)`
  // holds, counted down and dropped once used up; nothing when none does.
  template <typename Matches>
  std::optional<Answer> take(Matches matches) {
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
      if (!matches(std::as_const(it->key), std::as_const(it->answer))) continue;
      Answer found = it->answer;
      if (it->answer.times > 0 && --it->answer.times == 0) _entries.erase(it);
      return found;
    }
    return std::nullopt;
  }
  std::optional<Answer> take() {
    return take([](const Key&, const Answer&) { return true; });
  }

  void clear() { _entries.clear(); }

 private:
  struct Entry {
    Key key;
    Answer answer;
  };
  std::list<Entry> _entries;
};

}  // namespace velt::tools
