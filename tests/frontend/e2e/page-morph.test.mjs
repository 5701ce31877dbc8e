// The page's morph in Chromium, on markup of its own (not the views): after
// any series of renders the container holds exactly what the last markup
// says, whether its cached blocks were passed over, morphed, filled afresh
// or replaced behind the page's back; and what did not change keeps its
// nodes and sees no mutation.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { distRoot, openBrowser } from "../support/browser.mjs";

// The page's own import map (the morph imports its library by name), the
// morph and the markup helpers.
const importMap = /<script type="importmap">[\s\S]*?<\/script>/.exec(readFileSync(join(distRoot, "index.html"), "utf8"))[0];
const morphPage = `<!doctype html><html><head><meta charset="utf-8">${importMap}</head><body><main id="app"></main>
<script type="module">
import * as markup from "./markup.mjs";
import { morphMarkup } from "./page-morph.mjs";
const root = document.getElementById("app");
// Draws one render the way the page does: the markup is built, then put in
// with the block texts made for it.
window.draw = (build) => {
  markup.takeCachedBlocks();
  const text = build(markup);
  morphMarkup(root, text, markup.takeCachedBlocks());
  return text;
};
// What the markup means with its block comments taken out.
window.meant = (text) => {
  const template = document.createElement("template");
  template.innerHTML = text;
  return template.innerHTML.replace(/<!-{2}[\\s\\S]*?-{2}>/g, "");
};
window.shown = () => root.innerHTML.replace(/<!-{2}[\\s\\S]*?-{2}>/g, "");
window.ready = true;
</script></body></html>`;

let harness;
let page;
before(async () => {
  harness = await openBrowser({ pages: { "/morph.html": morphPage } });
  page = await harness.newPage();
  await page.goto(harness.url("morph.html"));
  await page.waitForFunction(() => window.ready === true);
});
after(async () => {
  assert.deepEqual(harness.consoleErrors, []);
  harness.assertLoopbackOnly();
  await harness.close();
});

// Each case draws renders 0..steps-1 of `build(m, n)` (m: the markup
// helpers) and, between renders, may act on the page (`between`, page code
// given the render number). After each render the page must show what the
// markup means.
const cases = [
  ["a changed block inside an unchanged block", 6,
    (m, n) => m.cachedMarkup('<section class="outer">', `<h2>Fixed</h2>${m.cachedMarkup("<p>", `sample ${n}`, "</p>")}`, "</section>")],
  ["blocks that come and go", 9,
    (m, n) => `<div class="list">${n % 3 === 0 ? "" : m.cachedElement(`<ul><li>one ${n % 2}</li><li>two</li></ul>`)}</div>` +
      (n % 2 ? m.cachedMarkup('<aside class="side">', "side", "</aside>") : "")],
  ["a block whose identity changes is drawn afresh", 6,
    (m, n) => m.cachedMarkup('<div class="view">', `<section class="v${n % 2}"><b>view ${n % 2}</b> ${n}</section>`, "</div>", n % 2 ? "one" : "two")],
  ["sibling blocks that swap places", 6, (m, n) => {
    const a = m.cachedMarkup('<p class="a">', "A", "</p>");
    const b = m.cachedMarkup('<p class="b">', `B ${n}`, "</p>");
    return n % 2 ? a + b : b + a;
  }],
  ["the markup around unchanged blocks changes", 6,
    (m, n) => `<h1 class="t${n}">title ${n}</h1>${m.cachedElement('<nav><a href="#x">x</a></nav>')}<footer>${n}</footer>`],
  ["three levels, the innermost changing", 5,
    (m, n) => m.cachedMarkup("<div>", m.cachedMarkup("<section>", `<i>level two</i>${m.cachedMarkup("<span>", `deep ${n}`, "</span>")}`, "</section>"), "</div>")],
  ["a block's element replaced by other code between renders", 6,
    (m, n) => `<div class="strip">${m.cachedElement(`<div class="mini" data-mini>playing ${Math.floor(n / 2)}</div>`)}</div><p>${n}</p>`,
    `document.querySelector("[data-mini]").outerHTML = '<div class="mini" data-mini>swapped</div>';`],
];

for (const [name, steps, build, between] of cases) {
  test(`morph: ${name}`, async () => {
    await page.evaluate(() => { document.getElementById("app").replaceChildren(); });
    for (let n = 0; n < steps; n++) {
      const { meant, shown } = await page.evaluate(([source, step]) => {
        const fn = new Function(`return (${source});`)();
        const text = window.draw((m) => fn(m, step));
        return { meant: window.meant(text), shown: window.shown() };
      }, [build.toString(), n]);
      assert.equal(shown, meant, `render ${n}`);
      if (between) await page.evaluate(between);
    }
  });
}

test("morph: markup whose block comments do not fit the block texts goes in whole", async () => {
  const shown = await page.evaluate(async () => {
    const root = document.getElementById("app");
    root.replaceChildren();
    const markup = await import("./markup.mjs");
    const { morphMarkup } = await import("./page-morph.mjs");
    markup.takeCachedBlocks();
    const text = `<p>${markup.cachedMarkup("<b>", "kept whole", "</b>")}</p>`;
    // Texts of another render: none of them is the one the comment names.
    morphMarkup(root, text, ["something else"]);
    return window.shown();
  });
  assert.equal(shown, "<p><b>kept whole</b></p>");
});

// A long series of random renders: nested blocks of random tags, texts and
// identities, appearing, vanishing and moving, with keyed elements among
// them (unique in each render, as ids are); after every render the page
// shows what the markup means.
test("morph: 300 random renders of nested blocks", async () => {
  const failures = await page.evaluate(() => {
    document.getElementById("app").replaceChildren();
    let seed = 20260614;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const pick = (list) => list[Math.floor(random() * list.length)];
    const build = (m, depth) => {
      const parts = [];
      const count = 1 + Math.floor(random() * 4);
      for (let i = 0; i < count; i++) {
        const tag = pick(["div", "section", "p", "ul"]);
        // Only markup the parser keeps as written: a paragraph holds text.
        let inner = pick(["alpha", "beta", "gamma", ""]);
        // Ids are unique in a page: each render numbers its own from 1.
        if (tag === "ul") inner = `<li>${pick(["a", "b", "c"])}</li><li id="item-${++ids}">${pick(["x", "y"])}</li>`;
        else if (tag !== "p" && depth < 3 && random() < 0.6) inner = build(m, depth + 1);
        const open = `<${tag} class="${pick(["k1", "k2"])}">`;
        parts.push(random() < 0.7 ? m.cachedMarkup(open, inner, `</${tag}>`, pick(["", "", "a", "b"])) : `${open}${inner}</${tag}>`);
      }
      return parts.join(pick(["", "\n"]));
    };
    const seen = [];
    let ids = 0;
    for (let n = 0; n < 300; n++) {
      ids = 0;
      const text = window.draw((m) => build(m, 0));
      if (window.shown() !== window.meant(text)) seen.push({ n, meant: window.meant(text), shown: window.shown() });
    }
    return seen.slice(0, 3);
  });
  assert.deepEqual(failures, []);
});

test("morph: a render that changes one block mutates only that block, and keeps every other node", async () => {
  const result = await page.evaluate(() => {
    const root = document.getElementById("app");
    root.replaceChildren();
    const build = (n) => (m) => `<div class="shell">${m.cachedElement('<aside class="side"><a href="#a">A</a><a href="#b">B</a></aside>')}` +
      `<main>${m.cachedMarkup('<div class="view">', `<h2>Flight</h2>${m.cachedMarkup('<div class="grid">', `<b>${n}</b><i>kt</i>`, "</div>")}` +
        m.cachedElement('<ol class="log"><li>one</li><li>two</li></ol>'), "</div>", "flight")}</main></div>`;
    window.draw(build(1));
    const before = [...root.querySelectorAll("*")];
    const mutated = [];
    const observer = new MutationObserver((records) => mutated.push(...records.map((r) => r.target)));
    observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
    window.draw(build(2));
    const records = observer.takeRecords();
    mutated.push(...records.map((r) => r.target));
    observer.disconnect();
    const grid = root.querySelector(".grid");
    const after = [...root.querySelectorAll("*")];
    return {
      text: grid.textContent,
      outside: mutated.filter((target) => !grid.contains(target)).map((t) => t.nodeName),
      kept: before.filter((node) => !grid.contains(node) || node === grid).every((node) => after.includes(node)),
    };
  });
  assert.deepEqual(result, { text: "2kt", outside: [], kept: true });
});
