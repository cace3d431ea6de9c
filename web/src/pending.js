// Plain first forms of the larger dialogs and views. The shell calls these by name; each is replaced
// by its full form as that part of the page is built.

function notBuiltYet(name) {
  alert('not built yet: ' + name);
}

export function openSettingsDialog() { notBuiltYet('settings'); }
