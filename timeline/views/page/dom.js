// SPDX-License-Identifier: MIT
// The run, line by line: the page draws the lanes of the run that the tool
// put in <script id="run">, ties each event to the line of the program that
// made it, and replays the run under a time cursor. No framework, no
// network: the page opens from file:// as it is. Its script is these files,
// joined by the build in the order of timeline/views/page/CMakeLists.txt;
// each one is a namespace that uses only those before it.
//
// This one: elements made the way the DOM wants them, and times and places
// written the way every view writes them.
/* exported dom */
const dom = (function () {
  'use strict';

  const svgNS = 'http://www.w3.org/2000/svg';

  function setAll(node, attributes) {
    Object.keys(attributes || {}).forEach(function (key) {
      if (key === 'text') node.textContent = attributes[key];
      else node.setAttribute(key, attributes[key]);
    });
  }
  function el(name, attributes, children) {
    const node = document.createElement(name);
    setAll(node, attributes);
    (children || []).forEach(function (child) {
      node.append(child);
    });
    return node;
  }
  function svg(name, attributes) {
    const node = document.createElementNS(svgNS, name);
    setAll(node, attributes);
    return node;
  }

  function ms(us, decimals) {
    return (us / 1000).toFixed(decimals === undefined ? 3 : decimals) + ' ms';
  }
  // "file:line" of an event's origin, or '' where the stack gave no line.
  function place(origin) {
    return origin.line ? origin.file + ':' + origin.line : '';
  }

  return { el: el, svg: svg, setAll: setAll, ms: ms, place: place };
}());
