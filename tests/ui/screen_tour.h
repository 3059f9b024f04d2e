#pragma once
// The signed-in screens and dialogs a user can reach, visited in turn on
// the real root, for the checks that must hold on every one of them.

#include <functional>
#include <string>

#include "tests/ui/ui_fixture.h"

namespace velt::test {

class ScreenTourTest : public UiTest {
 protected:
  // Signs in, then calls `check` with the name of what is on screen: on
  // the catalog page, with each dialog and menu open and after each visit.
  // Stops at a fatal failure.
  using Check = std::function<void(const std::string& screen)>;
  void tour(const Check& check);

 private:
  Gtk::Button& inDialog(const std::string& name);
  void openAndCloseMenu(const std::string& dropDown, const Check& check);
};

}  // namespace velt::test
