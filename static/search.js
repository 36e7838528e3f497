// The search page: a new sort order searches again at once.
document.addEventListener("DOMContentLoaded", () => {
  for (const select of document.querySelectorAll("select[data-submit-on-change]")) {
    select.addEventListener("change", () => {
      const form = select.form;
      if (form) form.requestSubmit();
    });
  }
});
