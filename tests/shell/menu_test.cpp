/*
 * Fixes the application menu as text: the model is flattened into strings and compared whole, so a
 * changed label, id, shortcut or position shows up as a difference. Own items are checked by id,
 * and the standard ones by kind, label and shortcut. Labels exist in two forms, the model's, where
 * "&" marks the mnemonic of a title or standard item, and the drawn one, where "_" does. The last
 * test covers the parser that turns shortcut text into an accelerator.
 */
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace ardeno::shell {
namespace {

TEST(ShellMenu, TitlesIdsLabelsAndAccelerators) {
  std::vector<Menu> menus = app_menu_model();
  std::vector<std::string> titles;
  for (const Menu& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&Image", "&Catalog", "&View", "&Tools", "&Window",
                                              "&Help"}));

  // Every own item: its id, label and shown accelerator, in menu order.
  std::vector<std::string> own;
  // An own item without a shortcut gives an empty third field, so its line ends with a bar.
  // Standard items and separators are skipped here and checked in the next test.
  for (const Menu& m : menus)
    for (const MenuEntry& e : m.entries)
      if (e.kind == MenuEntryKind::own)
        own.push_back(e.id + "|" + e.label + "|" + (e.accelerator ? e.accelerator->display() : ""));
  const std::vector<std::string> expected = {
      "file:add_source|Add Source Folder\u2026|Ctrl+O",
      "file:rescan|Rescan Current Source|F5",
      "file:rescan_all|Rescan All Sources|",
      "file:ingest|Ingest from Card/Folder\u2026|Ctrl+I",
      "file:reveal|Show Selected in File Manager|",
      "file:open_default|Open Selected in Default App|",
      "file:settings|Settings\u2026|",
      "edit:select_all_photos|Select All Photos|",
      "edit:clear_selection|Clear Selection|",
      "edit:invert_selection|Invert Selection|",
      "image:iptc|Edit IPTC\u2026|",
      "image:caption|Caption Editor\u2026|Ctrl+K",
      "image:view|Open Large|",
      "image:rotate_l|Rotate Left|",
      "image:rotate_r|Rotate Right|",
      "cat:new_collection|New Collection\u2026|Ctrl+Shift+N",
      "cat:add_to_coll|Add Selected to Collection\u2026|",
      "cat:relocate|Change Catalogue Location\u2026|",
      "view:focus_search|Focus Search|",
      "view:filters|Toggle Filters|",
      "tools:send_tvon|Send Selected to Tolvanic Online\u2026|",
      "tools:publish_site|Website Builder\u2026|",
      "tools:tearsheets|Tearsheets\u2026|",
      "help:about|About Tolvanic Ardeno|",
  };
  EXPECT_EQ(own, expected);
}

TEST(ShellMenu, StandardItemsAndSeparators) {
  std::vector<Menu> menus = app_menu_model();
  // Writes a menu as one string: "o" for an own item, "-" for a separator, and brackets around a
  // standard item with its shortcut. The File menu's seven own items, four separators and Quit
  // become "ooo-o-oo-o-[Quit]".
  auto shape = [](const Menu& m) {
    std::string s;
    for (const MenuEntry& e : m.entries) {
      switch (e.kind) {
        case MenuEntryKind::own: s += "o"; break;
        case MenuEntryKind::separator: s += "-"; break;
        default: s += "[" + e.label + (e.accelerator ? " " + e.accelerator->display() : "") +
                      (e.accelerator_bound ? " bound" : "") + "]";
      }
    }
    return s;
  };
  EXPECT_EQ(shape(menus[0]), "ooo-o-oo-o-[Quit]");
  EXPECT_EQ(shape(menus[1]),
            "[Undo Ctrl+Z][Redo Ctrl+Y]-[Cu&t Ctrl+X][&Copy Ctrl+C][&Paste Ctrl+V][Select &All Ctrl+A]-ooo");
  EXPECT_EQ(shape(menus[2]), "ooo-oo");
  EXPECT_EQ(shape(menus[3]), "oo-o");
  EXPECT_EQ(shape(menus[4]), "oo-[Toggle Full Screen]");
  EXPECT_EQ(shape(menus[5]), "ooo");
  // Minimize is the one item whose accelerator is marked as bound; the Edit items show their
  // shortcuts without that mark.
  EXPECT_EQ(shape(menus[6]), "[&Minimize Ctrl+M bound][Ma&ximize]");
  EXPECT_EQ(shape(menus[7]), "o");
}

TEST(ShellMenu, ItemsShowMnemonicLabelsAndAcceleratorsCtrlFirst) {
  // Every item that shows an accelerator, as the window draws it.
  std::vector<std::string> shown;
  for (const Menu& m : app_menu_model())
    for (const MenuEntry& e : m.entries)
      if (e.accelerator) {
        MenuItemText t = menu_item_text(e);
        shown.push_back(t.label + "|" + t.accelerator);
      }
  // Five own and seven standard items, in menu order. The own labels pass through unchanged here,
  // while "Cu&t" is drawn as "Cu_t".
  const std::vector<std::string> expected = {
      "Add Source Folder\u2026|Ctrl+O", "Rescan Current Source|F5", "Ingest from Card/Folder\u2026|Ctrl+I",
      "Undo|Ctrl+Z",  "Redo|Ctrl+Y", "Cu_t|Ctrl+X", "_Copy|Ctrl+C", "_Paste|Ctrl+V", "Select _All|Ctrl+A",
      "Caption Editor\u2026|Ctrl+K", "New Collection\u2026|Ctrl+Shift+N", "_Minimize|Ctrl+M",
  };
  EXPECT_EQ(shown, expected);

  // An own item's label is shown as written; a standard item's "&" marks its mnemonic.
  struct Case {
    MenuEntryKind kind;
    std::string label, shown;
  };
  // Since "_" marks the mnemonic in the drawn form, an underscore in the label is doubled to stay
  // visible: "&Copy_it" becomes "_Copy__it". An own item's "&" is plain text and is kept.
  const Case cases[] = {{MenuEntryKind::own, "Save_as & Go", "Save__as & Go"},
                        {MenuEntryKind::copy, "&Copy_it", "_Copy__it"},
                        {MenuEntryKind::maximize, "Ma&ximize", "Ma_ximize"}};
  for (const Case& c : cases) {
    MenuEntry e;
    e.kind = c.kind;
    e.label = c.label;
    EXPECT_EQ(menu_item_text(e).label, c.shown) << c.label;
    EXPECT_EQ(menu_item_text(e).accelerator, "") << c.label;
  }
  // Menu titles use the same conversion as standard items.
  EXPECT_EQ(mnemonic_label("&Catalog"), "_Catalog");
}

TEST(ShellMenu, ParsesAccelerators) {
  struct Case {
    std::string text, display;
  };
  // Modifiers are accepted in any of these orders and the key in lower case. The display puts them
  // in a fixed order, Ctrl, Shift, Alt, Win, with the key last and in upper case.
  const Case good[] = {{"CmdOrCtrl+O", "Ctrl+O"}, {"F5", "F5"}, {"CmdOrCtrl+Shift+N", "Ctrl+Shift+N"},
                       {"Shift+CmdOrCtrl+n", "Ctrl+Shift+N"}, {"Alt+F12", "Alt+F12"},
                       {"Super+Alt+Shift+CmdOrCtrl+F1", "Ctrl+Shift+Alt+Win+F1"}};
  for (const Case& c : good) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->display(), c.display);
  }
  // Refused are empty text, a modifier with no key, an unknown modifier, function keys numbered 0
  // and 25, and the key name Enter.
  for (std::string_view bad : {"", "Ctrl+", "Hyper+A", "F0", "F25", "CmdOrCtrl+Enter"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace ardeno::shell
