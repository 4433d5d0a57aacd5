(function () {
  "use strict";
  var table = document.getElementById("ranking");
  if (!table || !table.tHead || !table.tBodies.length) { return; }
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var heads = table.tHead.rows[0].cells;
  rows.forEach(function (row, i) { row.setAttribute("data-i", i); });
  function value(row, col, numeric) {
    var cell = row.cells[col];
    var text = cell.hasAttribute("data-v") ? cell.getAttribute("data-v") : cell.textContent;
    if (!numeric) { return text.trim().toLowerCase(); }
    var x = parseFloat(text);
    return isNaN(x) ? -Infinity : x;
  }
  Array.prototype.forEach.call(heads, function (th, col) {
    var button = document.createElement("button");
    button.type = "button";
    while (th.firstChild) { button.appendChild(th.firstChild); }
    th.appendChild(button);
    button.addEventListener("click", function () {
      // A column sorted already turns round; a score column sorts highest first.
      var current = th.getAttribute("aria-sort");
      var ascending = current ? current !== "ascending"
                              : th.getAttribute("data-first") !== "descending";
      var numeric = th.getAttribute("data-sort") === "num";
      var keyed = rows.map(function (row) { return [value(row, col, numeric), +row.getAttribute("data-i"), row]; });
      keyed.sort(function (a, b) {
        var d = a[0] < b[0] ? -1 : (a[0] > b[0] ? 1 : 0);
        return (ascending ? d : -d) || a[1] - b[1];
      });
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
      var fragment = document.createDocumentFragment();
      keyed.forEach(function (k) { fragment.appendChild(k[2]); });
      body.appendChild(fragment);
    });
  });
  var box = document.getElementById("filter-box");
  var input = document.getElementById("filter");
  var shown = document.getElementById("shown");
  if (!box || !input) { return; }
  box.hidden = false;
  input.addEventListener("input", function () {
    var query = input.value.trim().toLowerCase();
    var count = 0;
    rows.forEach(function (row) {
      var hit = !query || row.getAttribute("data-key").indexOf(query) >= 0;
      row.hidden = !hit;
      count += hit ? 1 : 0;
    });
    if (shown) { shown.textContent = count + " of " + rows.length + " " + (shown.getAttribute("data-noun") || "members") + " shown"; }
  });
}());
