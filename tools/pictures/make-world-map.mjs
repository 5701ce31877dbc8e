#!/usr/bin/env node
// Draws frontend/dist/assets/world-mercator.svg, the offline world map under
// the live map's tiles: a 1024 x 1024 Web Mercator square (zoom 2 in world
// pixels, the same projection as the tiles) with the land and a graticule.
//
// Source data: Natural Earth 1:110m land (public domain), as the TopoJSON file
// land-110m.json of the npm package world-atlas 2.0.2 (ISC licence, Copyright
// 2013-2019 Michael Bostock; the data itself is Natural Earth's, public domain).
// The package is fetched with `npm pack` into a temporary folder; nothing of it
// is committed except the drawing.
//
//   node tools/pictures/make-world-map.mjs [--data land-110m.json] [--out FILE]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const PACKAGE = "world-atlas@2.0.2";
const SIZE = 1024;
const LAT_LIMIT = 85.05112878;
const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

function loadTopology(dataPath) {
  if (dataPath) return JSON.parse(readFileSync(dataPath, "utf8"));
  const work = mkdtempSync(join(tmpdir(), "world-atlas-"));
  try {
    const tarball = execFileSync("npm", ["pack", PACKAGE, "--silent"], { cwd: work, encoding: "utf8" }).trim();
    execFileSync("tar", ["xzf", tarball, "package/land-110m.json"], { cwd: work });
    return JSON.parse(readFileSync(join(work, "package/land-110m.json"), "utf8"));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// TopoJSON arcs are quantised and delta-encoded; an arc index ~i is arc i reversed.
function decodeArcs(topology) {
  const [sx, sy] = topology.transform.scale;
  const [tx, ty] = topology.transform.translate;
  return topology.arcs.map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([dx, dy]) => {
      x += dx;
      y += dy;
      return [x * sx + tx, y * sy + ty];
    });
  });
}

function ring(arcs, indices) {
  const points = [];
  for (const index of indices) {
    const arc = index < 0 ? arcs[~index].slice().reverse() : arcs[index];
    // Consecutive arcs share their joining point.
    points.push(...(points.length ? arc.slice(1) : arc));
  }
  return points;
}

function polygons(topology) {
  const arcs = decodeArcs(topology);
  const out = [];
  for (const geometry of topology.objects.land.geometries) {
    const list = geometry.type === "Polygon" ? [geometry.arcs] : geometry.type === "MultiPolygon" ? geometry.arcs : [];
    for (const polygon of list) out.push(polygon.map((indices) => ring(arcs, indices)));
  }
  return out;
}

function project([lon, lat]) {
  const clamped = Math.max(-LAT_LIMIT, Math.min(LAT_LIMIT, lat));
  const sin = Math.sin((clamped * Math.PI) / 180);
  return [((lon + 180) / 360) * SIZE, (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)) * SIZE];
}

const fixed = (value) => {
  const text = value.toFixed(1);
  return text.endsWith(".0") ? text.slice(0, -2) : text;
};

// The source is spherical: a ring may cross the antimeridian (a jump of more
// than 180 degrees between two points) or circle a pole. Unwrapped, such a
// ring runs past +-180; it is drawn once per world copy that it reaches, and
// the square's edge cuts it. A ring around a pole is closed along that pole.
function unwrap(points) {
  const out = [];
  let shift = 0;
  for (let i = 0; i < points.length; i++) {
    const [lon, lat] = points[i];
    if (i > 0) {
      const step = lon + shift - out[i - 1][0];
      if (step > 180) shift -= 360;
      else if (step < -180) shift += 360;
    }
    out.push([lon + shift, lat]);
  }
  const first = out[0];
  const last = out[out.length - 1];
  if (Math.abs(last[0] - first[0]) > 180) {
    const pole = out.reduce((sum, [, lat]) => sum + lat, 0) < 0 ? -90 : 90;
    out.push([last[0], pole], [first[0], pole]);
  }
  return out;
}

function ringPaths(points) {
  const unwrapped = unwrap(points);
  const lons = unwrapped.map(([lon]) => lon);
  const min = Math.min(...lons);
  const max = Math.max(...lons);
  const paths = [];
  for (let copy = -1; copy <= 1; copy++) {
    if (max + copy * 360 <= -180 || min + copy * 360 >= 180) continue;
    paths.push(ringPath(unwrapped.map(([lon, lat]) => [lon + copy * 360, lat])));
  }
  return paths.join("");
}

function ringPath(points) {
  let path = "";
  let last = "";
  for (const point of points) {
    const [x, y] = project(point);
    const text = `${fixed(x)} ${fixed(y)}`;
    if (text === last) continue;
    path += (path ? "L" : "M") + text;
    last = text;
  }
  return path + "Z";
}

function graticule() {
  const lines = [];
  for (let lon = -180; lon <= 180; lon += 30) lines.push(`M${fixed(project([lon, 0])[0])} 0V${SIZE}`);
  for (let lat = -75; lat <= 75; lat += 15) {
    const y = fixed(project([0, lat])[1]);
    lines.push(`M0 ${y}H${SIZE}`);
  }
  return lines.join("");
}

const topology = loadTopology(option("--data", ""));
const land = polygons(topology).map((rings) => rings.map(ringPaths).join("")).join("");
const equator = fixed(project([0, 0])[1]);
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 ${SIZE} ${SIZE}">
<!-- Offline world map, Web Mercator. Land: Natural Earth 1:110m (public domain). Made by tools/pictures/make-world-map.mjs. -->
<rect width="${SIZE}" height="${SIZE}" fill="#12324a"/>
<path d="${graticule()}" fill="none" stroke="#67caef" stroke-opacity="0.16" stroke-width="0.8"/>
<path d="M0 ${equator}H${SIZE}" fill="none" stroke="#67caef" stroke-opacity="0.3" stroke-width="1"/>
<path d="${land}" fill="#2b4d5f" fill-rule="evenodd" stroke="#6fa8bf" stroke-opacity="0.7" stroke-width="0.6" stroke-linejoin="round"/>
</svg>
`;
const out = option("--out", join(root, "frontend/dist/assets/world-mercator.svg"));
writeFileSync(out, svg);
console.log(`wrote ${out} (${svg.length} bytes)`);
