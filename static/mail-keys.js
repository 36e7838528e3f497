// The message page's keys: j or the right arrow for the next message of the list it was opened
// from, k or the left arrow for the previous one, Esc back to that list, / to search; and its
// print button. Keys typed into a field, or with a modifier, are left alone.
document.addEventListener("DOMContentLoaded", () => {
  const follow = (selector) => {
    const link = document.querySelector(selector);
    if (!link) return false;
    window.location.assign(link.href);
    return true;
  };
  const actions = {
    j: () => follow('a[rel="next"]'),
    ArrowRight: () => follow('a[rel="next"]'),
    k: () => follow('a[rel="prev"]'),
    ArrowLeft: () => follow('a[rel="prev"]'),
    Escape: () => follow(".back a"),
    "/": () => {
      const back = document.querySelector(".back a");
      const url = new URL(back ? back.href : "/suche", window.location.href);
      url.hash = "q";
      window.location.assign(url.href);
      return true;
    },
  };
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const target = event.target;
    if (target instanceof HTMLElement && target.closest("input, textarea, select, [contenteditable]")) return;
    const action = actions[event.key];
    if (action && action()) event.preventDefault();
  });
  for (const button of document.querySelectorAll("[data-print]")) {
    button.addEventListener("click", () => window.print());
  }
});
