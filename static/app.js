// Page scripts of Orvalo Briefhort. Pages carry no inline scripts; each page's behaviour
// hangs off data attributes and runs once the document is parsed.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const search = document.querySelector(".quick-search input[name=q]");
  if (search && !location.hash) search.focus();
});
