// The menu bar as data: eight menus with their own items (id, label, accelerator) and the standard
// items. The window code turns it into native menus; the tests read it directly.
#include <cctype>

#include "shell/shell.hpp"

namespace ardeno::shell {

// Builds the menu model from short accelerator strings and labels, which build_app_menu then turns
// into widgets. app_menu_model fills each menu through own, standard and separator, and the first
// two run accelerator text through parse_accelerator. When the widgets are made, menu_item_text
// prepares the label and calls display for the keystroke text, whose modifier order is fixed here
// however the source text ordered them. Nothing is shared between calls: each call to
// app_menu_model builds a new model.
std::string Accelerator::display() const {
  std::string s;
  if (ctrl) s += "Ctrl+";
  if (shift) s += "Shift+";
  if (alt) s += "Alt+";
  if (super) s += "Win+";
  return s + key;
}

// Cuts the text at each '+': every piece before one must be a modifier, and what remains is the
// key. "CmdOrCtrl+Shift+N" sets ctrl, then shift, and leaves "N", which display writes as
// "Ctrl+Shift+N". Modifier names are case-sensitive, and a repeated one changes nothing.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  while (true) {
    std::size_t plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control") a.ctrl = true;
    else if (mod == "Shift") a.shift = true;
    else if (mod == "Alt") a.alt = true;
    else if (mod == "Super") a.super = true;
    else return fail("invalid accelerator " + std::string(text) + ": unknown modifier " + std::string(mod));
  }
  // The cast to unsigned char is needed because isalnum and toupper are undefined for negative
  // char values. Letters are stored in upper case, so "n" and "N" give the same key.
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0]))) {
    a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
  } else if (rest.size() >= 2 && rest.size() <= 3 && (rest[0] == 'F' || rest[0] == 'f')) {
    // At most two digits can follow the F, so n cannot overflow. "f05" gives 5 and is stored as
    // "F5", while "F0" and "F25" fail the range check. to_gtk_accel relies on this form: one
    // character, or F and a number.
    int n = 0;
    for (char c : rest.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid accelerator " + std::string(text));
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 24) return fail("invalid accelerator " + std::string(text));
    a.key = std::string(1, 'F').append(std::to_string(n));
  } else {
    // An empty key lands here too, as in "Ctrl+", where nothing follows the last '+'.
    return fail("invalid accelerator " + std::string(text));
  }
  return a;
}

namespace {

// The accelerator is taken with value() and no check, so the text passed in must parse. An own
// item's accelerator is bound as well as shown.
MenuEntry own(std::string id, std::string label, std::string_view accel = {}) {
  MenuEntry e;
  e.kind = MenuEntryKind::own;
  e.id = std::move(id);
  e.label = std::move(label);
  if (!accel.empty()) {
    e.accelerator = parse_accelerator(accel).value();
    e.accelerator_bound = true;
  }
  return e;
}

// An entry left at its defaults stands for the separator, so MenuEntry's default kind has to stay
// separator.
MenuEntry separator() { return MenuEntry{}; }

// Edit commands show their keystroke but do not bind it: the page's text fields keep Ctrl+C and
// friends, and choosing the item runs the same editing command on the page.
MenuEntry standard(MenuEntryKind kind, std::string label, std::string_view accel = {}, bool bound = false) {
  MenuEntry e;
  e.kind = kind;
  e.label = std::move(label);
  if (!accel.empty()) {
    e.accelerator = parse_accelerator(accel).value();
    // build_app_menu registers a keystroke just for bound entries; the text is shown either way.
    // In this model Minimize is the one standard item that passes true.
    e.accelerator_bound = bound;
  }
  return e;
}

}  // namespace

// GTK marks the mnemonic letter with '_' where these labels use '&', so "Cu&t" becomes "Cu_t". A
// real underscore is doubled so that GTK draws it instead of taking it as a marker.
std::string mnemonic_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '&') out += '_';
    else if (c == '_') out += "__";
    else out += c;
  }
  return out;
}

MenuItemText menu_item_text(const MenuEntry& entry) {
  MenuItemText t;
  // Own items have no mnemonics, so '&' stays as a plain character. Underscores are still doubled,
  // because the row's label is read with mnemonics on.
  if (entry.kind == MenuEntryKind::own) {
    for (char c : entry.label) t.label += c == '_' ? std::string("__") : std::string(1, c);
  } else {
    t.label = mnemonic_label(entry.label);
  }
  if (entry.accelerator) t.accelerator = entry.accelerator->display();
  return t;
}

// Vector order is the order on screen. The id of an own item is what the page receives in
// "menu-action", so changing one here means changing the page's handling of it too.
std::vector<Menu> app_menu_model() {
  const std::string ell = "\u2026";
  std::vector<Menu> menus;
  menus.push_back({"&File",
                   {own("file:add_source", "Add Source Folder" + ell, "CmdOrCtrl+O"),
                    own("file:rescan", "Rescan Current Source", "F5"),
                    own("file:rescan_all", "Rescan All Sources"), separator(),
                    own("file:ingest", "Ingest from Card/Folder" + ell, "CmdOrCtrl+I"), separator(),
                    own("file:reveal", "Show Selected in File Manager"),
                    own("file:open_default", "Open Selected in Default App"), separator(),
                    own("file:settings", "Settings" + ell), separator(), standard(MenuEntryKind::quit, "Quit")}});
  menus.push_back({"&Edit",
                   {standard(MenuEntryKind::undo, "Undo", "Ctrl+Z"), standard(MenuEntryKind::redo, "Redo", "Ctrl+Y"),
                    separator(), standard(MenuEntryKind::cut, "Cu&t", "Ctrl+X"),
                    standard(MenuEntryKind::copy, "&Copy", "Ctrl+C"), standard(MenuEntryKind::paste, "&Paste", "Ctrl+V"),
                    standard(MenuEntryKind::select_all, "Select &All", "Ctrl+A"), separator(),
                    own("edit:select_all_photos", "Select All Photos"), own("edit:clear_selection", "Clear Selection"),
                    own("edit:invert_selection", "Invert Selection")}});
  menus.push_back({"&Image",
                   {own("image:iptc", "Edit IPTC" + ell), own("image:caption", "Caption Editor" + ell, "CmdOrCtrl+K"),
                    own("image:view", "Open Large"), separator(), own("image:rotate_l", "Rotate Left"),
                    own("image:rotate_r", "Rotate Right")}});
  menus.push_back({"&Catalog",
                   {own("cat:new_collection", "New Collection" + ell, "CmdOrCtrl+Shift+N"),
                    own("cat:add_to_coll", "Add Selected to Collection" + ell), separator(),
                    own("cat:relocate", "Change Catalogue Location" + ell)}});
  menus.push_back({"&View",
                   {own("view:focus_search", "Focus Search"), own("view:filters", "Toggle Filters"), separator(),
                    standard(MenuEntryKind::fullscreen, "Toggle Full Screen")}});
  menus.push_back({"&Tools",
                   {own("tools:send_tvon", "Send Selected to Tolvanic Online" + ell),
                    own("tools:publish_site", "Website Builder" + ell), own("tools:tearsheets", "Tearsheets" + ell)}});
  menus.push_back({"&Window",
                   {standard(MenuEntryKind::minimize, "&Minimize", "Ctrl+M", true),
                    standard(MenuEntryKind::maximize, "Ma&ximize")}});
  menus.push_back({"&Help", {own("help:about", "About Tolvanic Ardeno")}});
  return menus;
}

}  // namespace ardeno::shell
