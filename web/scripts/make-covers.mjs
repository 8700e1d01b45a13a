#!/usr/bin/env node
// Draws the two product covers that have artwork of their own and writes them
// into src/features/library/covers/. The results are committed, so neither the
// page build nor CI needs a renderer; run this again only to change the art.
//
//   node scripts/make-covers.mjs
//
// Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert. Every random
// choice comes from a seeded generator, so a run reproduces the same pictures.

import { execFileSync } from "node:child_process";
import { mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "src", "features", "library", "covers");
const work = mkdtempSync(join(tmpdir(), "covers-"));

// A small, fixed pseudo-random sequence (mulberry32), so stars land in the same
// places on every run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const fixed = (n) => Number(n.toFixed(2));

function stars(rand, count, width, height, { maxRadius = 1.6, tint = "#ffffff" } = {}) {
  const dots = [];
  for (let i = 0; i < count; i++) {
    const r = fixed(0.35 + rand() ** 3 * maxRadius);
    const opacity = fixed(0.25 + rand() * 0.75);
    dots.push(`<circle cx="${fixed(rand() * width)}" cy="${fixed(rand() * height)}" r="${r}" fill="${tint}" opacity="${opacity}"/>`);
  }
  return dots.join("");
}

// Writes a file next to its final name first and renames it over, so an
// interrupted run never leaves half a picture in the source tree.
function place(name, write) {
  const target = join(out, name);
  const partial = `${target}.${process.pid}.tmp`;
  write(partial);
  renameSync(partial, target);
}

function render(svg, name, width, height) {
  const source = join(work, `${name}.svg`);
  const png = join(work, `${name}.png`);
  writeFileSync(source, svg);
  execFileSync("rsvg-convert", ["-w", String(width), "-h", String(height), "-b", "#000000", "-o", png, source]);
  return png;
}

// ---------------------------------------------------------------------------
// "kavro": a glowing orange planet in a dark starry sky, thin orbit lines, and
// the name lettered large across the planet. Square; the card crops it to
// 16 : 10 around the centre, so everything that matters sits in the middle band.

// The letters are drawn as strokes rather than set in a font, so the picture
// does not depend on which fonts the machine that renders it has.
const kavroLetters = [
  "M0 0V130M92 0L4 82M36 52L96 130", // K
  "M0 130L50 0L100 130M21 84H79", // A
  "M0 0L50 130L100 0", // V
  "M0 130V0H56A34 34 0 0 1 56 68H0M50 68L96 130", // R
  "M50 0A50 65 0 1 0 50 130A50 65 0 1 0 50 0Z", // O
];

function kavroSvg() {
  const size = 1000;
  const rand = random(0x6b617672);
  const letterWidth = 100;
  const gap = 46;
  const word = kavroLetters
    .map((d, i) => `<path transform="translate(${i * (letterWidth + gap)} 0)" d="${d}"/>`)
    .join("");
  const wordWidth = kavroLetters.length * letterWidth + (kavroLetters.length - 1) * gap;
  const scale = 0.94;
  const wordX = (size - wordWidth * scale) / 2;
  const wordY = 500 - (130 * scale) / 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}">
  <defs>
    <radialGradient id="sky" cx="50%" cy="48%" r="75%">
      <stop offset="0" stop-color="#1a0f12"/>
      <stop offset="0.45" stop-color="#0b0810"/>
      <stop offset="1" stop-color="#030307"/>
    </radialGradient>
    <radialGradient id="halo" cx="50%" cy="50%" r="50%">
      <stop offset="0.5" stop-color="#ff7a1c" stop-opacity="0.55"/>
      <stop offset="0.62" stop-color="#ff5a10" stop-opacity="0.22"/>
      <stop offset="1" stop-color="#ff5a10" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="body" cx="38%" cy="34%" r="72%">
      <stop offset="0" stop-color="#ffe2a0"/>
      <stop offset="0.22" stop-color="#ffab3d"/>
      <stop offset="0.55" stop-color="#f0661a"/>
      <stop offset="0.85" stop-color="#8a2a0c"/>
      <stop offset="1" stop-color="#3a1006"/>
    </radialGradient>
    <radialGradient id="shade" cx="30%" cy="28%" r="90%">
      <stop offset="0.55" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.55"/>
    </radialGradient>
    <clipPath id="planet"><circle cx="500" cy="500" r="250"/></clipPath>
    <clipPath id="front"><rect x="-600" y="0" width="1200" height="400"/></clipPath>
    <filter id="soft" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="6"/></filter>
    <filter id="glow" x="-30%" y="-60%" width="160%" height="220%">
      <feGaussianBlur in="SourceAlpha" stdDeviation="9" result="blur"/>
      <feFlood flood-color="#ff8a2a" flood-opacity="0.85"/>
      <feComposite in2="blur" operator="in" result="halo"/>
      <feMerge><feMergeNode in="halo"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
  </defs>
  <rect width="${size}" height="${size}" fill="url(#sky)"/>
  ${stars(rand, 420, size, size)}
  ${stars(rand, 18, size, size, { maxRadius: 2.6, tint: "#ffe6c8" })}
  <circle cx="500" cy="500" r="420" fill="url(#halo)"/>
  <g transform="rotate(-16 500 500)" fill="none" stroke="#ffc79a" stroke-width="1.6" opacity="0.55">
    <ellipse cx="500" cy="500" rx="400" ry="92"/>
    <ellipse cx="500" cy="500" rx="462" ry="124" stroke-width="1.1" opacity="0.6"/>
  </g>
  <circle cx="500" cy="500" r="250" fill="url(#body)"/>
  <g clip-path="url(#planet)" fill="none" filter="url(#soft)">
    <path d="M220 410C360 380 560 440 790 400" stroke="#ffd08a" stroke-width="22" opacity="0.28"/>
    <path d="M230 520C420 560 600 500 780 545" stroke="#7a2308" stroke-width="30" opacity="0.35"/>
    <path d="M260 610C420 640 590 600 750 640" stroke="#ffb35c" stroke-width="16" opacity="0.25"/>
    <path d="M300 330C430 310 560 345 700 320" stroke="#fff0c0" stroke-width="12" opacity="0.22"/>
  </g>
  <circle cx="500" cy="500" r="250" fill="url(#shade)"/>
  <g transform="rotate(-16 500 500) translate(500 500)" fill="none" stroke="#ffd9b8" stroke-width="1.8" opacity="0.8">
    <g clip-path="url(#front)">
      <ellipse rx="400" ry="92"/>
      <ellipse rx="462" ry="124" stroke-width="1.2" opacity="0.6"/>
    </g>
    <circle cx="-300" cy="61" r="9" fill="#ffe0bf" stroke="none"/>
  </g>
  <g transform="translate(${fixed(wordX)} ${fixed(wordY)}) scale(${scale})" fill="none" stroke="#fff7ec" stroke-width="15"
     stroke-linecap="round" stroke-linejoin="round" filter="url(#glow)">${word}</g>
</svg>`;
}

// ---------------------------------------------------------------------------
// "merlox": the background of a wide 3 : 1 cover: the curved horizon of a green
// planet with swirling white cloud bands under a glowing green atmosphere,
// black space above, and no lettering (the wordmark is laid over it).

function merloxSvg() {
  const width = 1200;
  const height = 400;
  const rand = random(0x6d65726c);
  const cx = 600;
  const r = 2400;
  const cy = 215 + r; // The horizon peaks 215 units down, in the middle.
  const bands = [];
  for (let i = 0; i < 16; i++) {
    const depth = 14 + i * 11 + rand() * 8;
    const radius = r - depth;
    const wobble = 6 + rand() * 10;
    const left = cx - 760;
    const right = cx + 760;
    const steps = 16;
    let d = "";
    for (let s = 0; s <= steps; s++) {
      const x = left + ((right - left) * s) / steps;
      const y = cy - Math.sqrt(radius * radius - (x - cx) ** 2) + Math.sin(s * 1.3 + i * 2.1) * wobble;
      d += `${s === 0 ? "M" : "L"}${fixed(x)} ${fixed(y)}`;
    }
    const strokeWidth = fixed(2 + rand() * 7);
    const opacity = fixed(0.3 + rand() * 0.5);
    bands.push(`<path d="${d}" stroke-width="${strokeWidth}" opacity="${opacity}"/>`);
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}">
  <defs>
    <radialGradient id="ground" cx="${cx}" cy="${215}" r="520" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#4f9a33"/>
      <stop offset="0.35" stop-color="#2c6a1f"/>
      <stop offset="1" stop-color="#0a2108"/>
    </radialGradient>
    <radialGradient id="air" cx="${cx}" cy="${cy}" r="${r + 70}" gradientUnits="userSpaceOnUse">
      <stop offset="${fixed((r - 10) / (r + 70))}" stop-color="#b4ff86" stop-opacity="0.9"/>
      <stop offset="${fixed(r / (r + 70))}" stop-color="#8ef05f" stop-opacity="0.55"/>
      <stop offset="1" stop-color="#4cc72a" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="dusk" cx="${cx}" cy="${215}" r="700" gradientUnits="userSpaceOnUse">
      <stop offset="0.35" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.7"/>
    </radialGradient>
    <clipPath id="planet"><circle cx="${cx}" cy="${cy}" r="${r}"/></clipPath>
    <filter id="swirl" x="-10%" y="-30%" width="120%" height="160%">
      <feTurbulence type="fractalNoise" baseFrequency="0.006 0.03" numOctaves="3" seed="11" result="noise"/>
      <feDisplacementMap in="SourceGraphic" in2="noise" scale="38" xChannelSelector="R" yChannelSelector="G" result="moved"/>
      <feGaussianBlur in="moved" stdDeviation="1.6 1.1"/>
    </filter>
    <filter id="haze" x="-10%" y="-50%" width="120%" height="200%"><feGaussianBlur stdDeviation="10"/></filter>
  </defs>
  <rect width="${width}" height="${height}" fill="#000"/>
  ${stars(rand, 170, width, 230, { maxRadius: 1.2 })}
  <circle cx="${cx}" cy="${cy}" r="${r + 70}" fill="url(#air)" filter="url(#haze)"/>
  <circle cx="${cx}" cy="${cy}" r="${r}" fill="url(#ground)"/>
  <g clip-path="url(#planet)">
    <g fill="none" stroke="#f4fbef" stroke-linecap="round" filter="url(#swirl)">${bands.join("")}</g>
    <circle cx="${cx}" cy="${cy}" r="${r}" fill="url(#dusk)"/>
  </g>
  <circle cx="${cx}" cy="${cy}" r="${r}" fill="none" stroke="#c8ff9e" stroke-width="2.5" opacity="0.85"/>
</svg>`;
}

// ---------------------------------------------------------------------------
// The "merlox" wordmark: "MERLOX" drawn as 2.8-unit lines with a vertical
// gradient, the X in green with a faint glow under it. Letters are 48 × 46
// units, 16 apart, in the view box -8 -8 384 62.

const merloxLetters = [
  "M0 46V0L24 30L48 0V46", // M
  "M48 0H0V46H48M0 23H40", // E
  "M0 46V0H34A12 12 0 0 1 34 24H0M30 24L48 46", // R
  "M0 0V46H48", // L
  "M24 0A24 23 0 1 0 24 46A24 23 0 1 0 24 0Z", // O
];
const merloxX = "M320 0L368 46M368 0L320 46";

function wordmarkSvg() {
  const letters = merloxLetters.map((d, i) => `<path transform="translate(${i * 64} 0)" d="${d}"/>`).join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-8 -8 384 62" fill="none" stroke-linecap="round" stroke-linejoin="round">
<defs><linearGradient id="m" x1="0" y1="0" x2="0" y2="46" gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="#ebf0e5"/><stop offset="1" stop-color="#9da78d"/></linearGradient></defs>
<g stroke="url(#m)" stroke-width="2.8">${letters}</g>
<path d="${merloxX}" stroke="#99e86a" stroke-width="12" opacity="0.04"/>
<path d="${merloxX}" stroke="#99e86a" stroke-width="8" opacity="0.04"/>
<path d="${merloxX}" stroke="#99e86a" stroke-width="2.8"/>
</svg>
`;
}

try {
  const kavro = render(kavroSvg(), "kavro", 1000, 1000);
  place("kavro-cover.jpg", (partial) =>
    execFileSync("convert", [kavro, "-strip", "-sampling-factor", "4:2:0", "-quality", "84", `jpg:${partial}`]),
  );
  const merlox = render(merloxSvg(), "merlox", 1200, 400);
  place("merlox-cover.png", (partial) =>
    execFileSync("convert", [merlox, "-strip", "-alpha", "off", "-type", "TrueColor", "-define", "png:compression-level=9", `png24:${partial}`]),
  );
  place("merlox-wordmark.svg", (partial) => writeFileSync(partial, wordmarkSvg()));
} finally {
  rmSync(work, { recursive: true, force: true });
}
