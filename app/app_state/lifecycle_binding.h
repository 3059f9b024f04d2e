#pragma once
// The application's lifecycle as the window system reports it. The UI
// implements the binding with GTK; the state only observes it to poll the
// catalog while the window is in the foreground.

#include <optional>

namespace velt {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class LifecycleObserver {
 public:
  virtual ~LifecycleObserver() = default;
  virtual void didChangeAppLifecycleState(AppLifecycleState state) = 0;
};

class LifecycleBinding {
 public:
  virtual ~LifecycleBinding() = default;

  // The present state; none before the window system has reported one.
  virtual std::optional<AppLifecycleState> currentState() const = 0;

  // Observers are called on the loop for every change. An observer removes
  // itself before it goes away.
  virtual void addObserver(LifecycleObserver& observer) = 0;
  virtual void removeObserver(LifecycleObserver& observer) = 0;
};

// The binding of a program without windows: always resumed, never changes.
class ForegroundLifecycle final : public LifecycleBinding {
 public:
  std::optional<AppLifecycleState> currentState() const override { return AppLifecycleState::resumed; }
  void addObserver(LifecycleObserver&) override {}
  void removeObserver(LifecycleObserver&) override {}
};

}  // namespace velt
