#!/usr/bin/env node
// Draws the page's pictures as SVG (kept in art/) and renders them to PNG with rsvg-convert
// (Debian's librsvg2-bin). The PNGs are committed; run this again after changing a drawing:
//   npm run assets
import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const productDir = path.join(pageDir, '..', 'product', 'tamrisk-clipway')
const artDir = path.join(pageDir, 'art')

const GREEN = '#0BC86C'
const GREEN_DARK = '#00A158'
const GREEN_LIGHT = '#2CD47D'

const THEMES = {
  blue: { main: '#0781FC', light: '#309FFF', dark: '#0064D6', pale: '#E1F1FF' },
  cyan: { main: '#20CDB9', light: '#28D1BE', dark: '#18AB9F', pale: '#B8F9F1' },
  green: { main: '#0BC86C', light: '#2CD47D', dark: '#00A158', pale: '#CFE7DB' },
  orange: { main: '#FD8200', light: '#FF9F29', dark: '#D66800', pale: '#FFEFDE' },
}

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">\n${body}\n</svg>\n`

// A light green backdrop with soft rings, shared by the welcome banner and the slides.
function backdrop(w, h, id) {
  return `<defs>
  <linearGradient id="${id}bg" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#F2FFF8"/><stop offset="0.55" stop-color="#E6FEF2"/><stop offset="1" stop-color="#D5F8E6"/>
  </linearGradient>
</defs>
<rect width="${w}" height="${h}" fill="url(#${id}bg)"/>
<circle cx="${w - 60}" cy="40" r="170" fill="#FFFFFF" opacity="0.45"/>
<circle cx="${w - 150}" cy="${h + 30}" r="210" fill="#C9F3DD" opacity="0.45"/>
<circle cx="${w * 0.52}" cy="${h * 0.16}" r="14" fill="${GREEN_LIGHT}" opacity="0.25"/>
<circle cx="${w * 0.9}" cy="${h * 0.62}" r="9" fill="${GREEN}" opacity="0.22"/>
<circle cx="${w * 0.6}" cy="${h * 0.88}" r="6" fill="${GREEN}" opacity="0.25"/>
<path d="M0 ${h - 70} C ${w * 0.25} ${h - 120}, ${w * 0.5} ${h - 20}, ${w} ${h - 90} L ${w} ${h} L 0 ${h} Z" fill="#FFFFFF" opacity="0.5"/>`
}

// The product logo: a green rounded tile with a play mark over a download arrow.
function logo(size) {
  const s = size / 160
  return svg(
    size,
    size,
    `<defs>
  <linearGradient id="lg" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="${GREEN_LIGHT}"/><stop offset="1" stop-color="${GREEN_DARK}"/>
  </linearGradient>
</defs>
<g transform="scale(${s})">
  <rect x="8" y="8" width="144" height="144" rx="34" fill="url(#lg)"/>
  <path d="M62 38 L104 62 L62 86 Z" fill="#FFFFFF" stroke="#FFFFFF" stroke-width="8" stroke-linejoin="round"/>
  <path d="M80 96 V122 M68 111 L80 123 L92 111" fill="none" stroke="#FFFFFF" stroke-width="9" stroke-linecap="round" stroke-linejoin="round"/>
  <path d="M52 132 H108" stroke="#FFFFFF" stroke-width="8" stroke-linecap="round" opacity="0.85"/>
</g>`,
  )
}

function welcome() {
  return svg(1172, 500, backdrop(1172, 500, 'w'))
}

// The round symbols of the slides, drawn in a 300 x 300 box centred at (150, 150).
const SYMBOLS = {
  free: `<rect x="72" y="112" width="156" height="76" rx="18" fill="#FFFFFF"/>
  <text x="150" y="168" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="50" fill="${GREEN_DARK}">FREE</text>`,
  diamond: `<path d="M96 112 L124 80 H176 L204 112 L150 204 Z" fill="#FFFFFF"/>
  <path d="M96 112 H204 M124 80 L138 112 L150 204 L162 112 L176 80" fill="none" stroke="${GREEN_LIGHT}" stroke-width="5" stroke-linejoin="round"/>`,
  microphone: `<rect x="124" y="66" width="52" height="96" rx="26" fill="#FFFFFF"/>
  <path d="M104 136 A46 46 0 0 0 196 136" fill="none" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"/>
  <path d="M150 182 V210 M126 212 H174" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"/>`,
  shield: `<path d="M150 66 L206 88 V138 C206 174 182 198 150 214 C118 198 94 174 94 138 V88 Z" fill="#FFFFFF"/>
  <path d="M124 140 L144 160 L180 120" fill="none" stroke="${GREEN}" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>`,
}

function slide(symbol) {
  return svg(
    1172,
    500,
    `${backdrop(1172, 500, 's')}
<defs>
  <linearGradient id="sym" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="${GREEN_LIGHT}"/><stop offset="1" stop-color="${GREEN_DARK}"/>
  </linearGradient>
</defs>
<g transform="translate(110 100)">
  <circle cx="150" cy="150" r="172" fill="${GREEN}" opacity="0.12"/>
  <circle cx="150" cy="150" r="140" fill="url(#sym)"/>
  ${SYMBOLS[symbol]}
  <circle cx="252" cy="246" r="42" fill="#FFFFFF"/>
  <circle cx="252" cy="246" r="34" fill="${GREEN_DARK}"/>
  <path d="M252 228 V262 M238 249 L252 263 L266 249" fill="none" stroke="#FFFFFF" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>
</g>`,
  )
}

// A laptop with a wrench and a screwdriver, and a badge: a warning mark or a tick.
function laptop(theme, badge) {
  const c = THEMES[theme]
  const mark =
    badge === 'error'
      ? `<path d="M138 22 L162 64 H114 Z" fill="#FFB020" stroke="#FFB020" stroke-width="6" stroke-linejoin="round"/>
  <path d="M138 36 V50" stroke="#FFFFFF" stroke-width="5" stroke-linecap="round"/>
  <circle cx="138" cy="58" r="3" fill="#FFFFFF"/>`
      : `<circle cx="138" cy="42" r="22" fill="${c.main}"/>
  <path d="M127 42 L135 50 L150 34" fill="none" stroke="#FFFFFF" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>`
  return svg(
    180,
    120,
    `<ellipse cx="90" cy="108" rx="70" ry="7" fill="${c.main}" opacity="0.12"/>
<rect x="40" y="30" width="84" height="58" rx="5" fill="#FFFFFF" stroke="${c.dark}" stroke-width="3"/>
<rect x="47" y="37" width="70" height="44" rx="2" fill="${c.pale}"/>
<path d="M28 90 H136 L129 101 H35 Z" fill="${c.main}"/>
<path d="M74 90 H90" stroke="${c.dark}" stroke-width="2" stroke-linecap="round"/>
<g transform="translate(82 59)">
  <circle r="11" fill="none" stroke="${c.main}" stroke-width="6" stroke-dasharray="5.2 3.4"/>
  <circle r="8" fill="none" stroke="${c.main}" stroke-width="3"/>
  <circle r="3" fill="${c.main}"/>
</g>
<g transform="translate(22 92) rotate(-45)">
  <rect x="-3" y="-26" width="6" height="30" rx="3" fill="${c.dark}"/>
  <path d="M-9 -26 A9 9 0 1 1 9 -26 L4 -26 L4 -33 L-4 -33 L-4 -26 Z" fill="${c.dark}"/>
</g>
<g transform="translate(156 100) rotate(35)">
  <rect x="-4" y="-34" width="8" height="16" rx="2" fill="${c.light}"/>
  <rect x="-1.5" y="-18" width="3" height="20" fill="#8A96A3"/>
</g>
<circle cx="160" cy="60" r="3" fill="${c.light}" opacity="0.6"/>
<circle cx="26" cy="30" r="3" fill="${c.main}" opacity="0.5"/>
${mark}`,
  )
}

function render(name, text, out, width, height) {
  const svgFile = path.join(artDir, name)
  fs.mkdirSync(path.dirname(svgFile), { recursive: true })
  fs.mkdirSync(path.dirname(out), { recursive: true })
  fs.writeFileSync(svgFile, text)
  execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height), '-o', out, svgFile])
  console.log(`${path.relative(path.join(pageDir, '..'), out)} ${width}x${height}`)
}

const productPictures = path.join(productDir, 'page')
render('welcome.svg', welcome(), path.join(productPictures, 'welcome.png'), 1172, 500)
render('logo.svg', logo(160), path.join(productPictures, 'logo.png'), 160, 160)
render('logo-512.svg', logo(512), path.join(productDir, 'logo.png'), 512, 512)
;['free', 'diamond', 'microphone', 'shield'].forEach((symbol, i) => {
  const file = `slide0${i}.png`
  render(`glissa/slide0${i}.svg`, slide(symbol), path.join(productPictures, 'glissa', file), 1172, 500)
})
for (const theme of Object.keys(THEMES)) {
  render(`${theme}/error.svg`, laptop(theme, 'error'), path.join(pageDir, 'public', theme, 'error.png'), 180, 120)
  render(`${theme}/succeed.svg`, laptop(theme, 'succeed'), path.join(pageDir, 'public', theme, 'succeed.png'), 180, 120)
}
