// The native menu bar: built from the shell's menu model, standard items acting by themselves and
// the program's own items sent to the page as "menu-action" events.
#include "shell/gtk/app_int.hpp"

namespace ardeno::shell::detail {
namespace {

// The item's own row: its label and, at the far end, its accelerator in the menu's order. The
// toolkit's accelerator label writes "Shift+Ctrl+N", so it is not used.
GtkWidget* menu_item_with(const MenuItemText& text) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* label = gtk_label_new_with_mnemonic(text.label.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  if (!text.accelerator.empty()) {
    GtkWidget* keys = gtk_label_new(text.accelerator.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "dim-label");
    gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(item), row);
  return item;
}

bool to_gtk_accel(const Accelerator& a, guint* key, GdkModifierType* mods) {
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  *mods = static_cast<GdkModifierType>(m);
  if (a.key.size() == 1) {
    *key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(a.key[0])));
  } else {
    *key = GDK_KEY_F1 + static_cast<guint>(std::atoi(a.key.c_str() + 1) - 1);
  }
  return *key != 0;
}

gboolean emit_menu_action(gpointer data) {
  auto* id = static_cast<std::string*>(data);
  // The id as a JSON string; a failure to deliver is not reported anywhere.
  emit_to_page("menu-action", nlohmann::json(*id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  delete id;
  return G_SOURCE_REMOVE;
}

void on_own_item(GtkMenuItem*, gpointer data) {
  // Posted to the loop, not handled inside the menu's own processing.
  g_idle_add(emit_menu_action, new std::string(*static_cast<std::string*>(data)));
}

void on_standard_item(GtkMenuItem*, gpointer data) {
  auto kind = static_cast<MenuEntryKind>(GPOINTER_TO_INT(data));
  Shell& s = *g_shell;
  const char* editing = nullptr;
  switch (kind) {
    case MenuEntryKind::undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuEntryKind::redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuEntryKind::cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuEntryKind::copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuEntryKind::paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuEntryKind::select_all: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case MenuEntryKind::minimize: gtk_window_iconify(GTK_WINDOW(s.window)); return;
    case MenuEntryKind::maximize: gtk_window_maximize(GTK_WINDOW(s.window)); return;
    case MenuEntryKind::fullscreen:
      if (s.fullscreen) gtk_window_unfullscreen(GTK_WINDOW(s.window));
      else gtk_window_fullscreen(GTK_WINDOW(s.window));
      return;
    case MenuEntryKind::quit:
      s.exit_code = 0;
      gtk_main_quit();
      return;
    default: return;
  }
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  webkit_web_view_execute_editing_command(s.view, editing);
}

GtkWidget* build_app_menu(const std::vector<Menu>& model, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : model) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(menu.title).c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const MenuEntry& e : menu.entries) {
      if (e.kind == MenuEntryKind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = menu_item_with(menu_item_text(e));
      // Shown-only accelerators are in the row's text alone; the page keeps their keystrokes.
      guint key = 0;
      GdkModifierType mods{};
      if (e.accelerator && e.accelerator_bound && to_gtk_accel(*e.accelerator, &key, &mods))
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      if (e.kind == MenuEntryKind::own) {
        auto* id = new std::string(e.id);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_own_item), id,
                              [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
      } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_standard_item), GINT_TO_POINTER(static_cast<int>(e.kind)));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace

// The setup step: runs once, right after the window exists.
void setup_app(Shell& s) {
  GtkWidget* bar = build_app_menu(app_menu_model(), s.accel);
  gtk_box_pack_start(GTK_BOX(s.box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(s.box), bar, 0);
  gtk_widget_show_all(bar);
}

}  // namespace ardeno::shell::detail
