// The page's drawings as SVG text, in a theme's colours and with no words in them (every caption
// is the product's own translated text, laid over the picture by the page), and their rendering
// to PNG with rsvg-convert (Debian's librsvg2-bin). The page build draws each product's welcome
// banner and slides from its theme every time (scripts/product-plugin.js), so a theme change in
// product.json changes them; scripts/render-assets.mjs draws the committed ones.
import { execFileSync } from 'node:child_process'

// The theme colours of the page's stylesheets (main = primary button, light = hover,
// dark = pressed, pale = progress track, header = banner background).
export const THEMES = {
  blue: { main: '#0781FC', light: '#309FFF', dark: '#0064D6', pale: '#E1F1FF', header: '#F5FAFF' },
  cyan: { main: '#20CDB9', light: '#28D1BE', dark: '#18AB9F', pale: '#B8F9F1', header: '#F5FEFF' },
  green: { main: '#0BC86C', light: '#2CD47D', dark: '#00A158', pale: '#CFE7DB', header: '#E6FEF2' },
  orange: { main: '#FD8200', light: '#FF9F29', dark: '#D66800', pale: '#FFEFDE', header: '#FFF6F2' },
}

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">\n${body}\n</svg>\n`

// A light backdrop in the theme's banner colour with soft rings, shared by the welcome banner and
// the slides.
function backdrop(c, w, h, id) {
  return `<defs>
  <linearGradient id="${id}bg" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#FFFFFF"/><stop offset="0.55" stop-color="${c.header}"/><stop offset="1" stop-color="${c.pale}"/>
  </linearGradient>
</defs>
<rect width="${w}" height="${h}" fill="url(#${id}bg)"/>
<circle cx="${w - 60}" cy="40" r="170" fill="#FFFFFF" opacity="0.45"/>
<circle cx="${w - 150}" cy="${h + 30}" r="210" fill="${c.pale}" opacity="0.6"/>
<circle cx="${w * 0.52}" cy="${h * 0.16}" r="14" fill="${c.light}" opacity="0.25"/>
<circle cx="${w * 0.9}" cy="${h * 0.62}" r="9" fill="${c.main}" opacity="0.22"/>
<circle cx="${w * 0.6}" cy="${h * 0.88}" r="6" fill="${c.main}" opacity="0.25"/>
<path d="M0 ${h - 70} C ${w * 0.25} ${h - 120}, ${w * 0.5} ${h - 20}, ${w} ${h - 90} L ${w} ${h} L 0 ${h} Z" fill="#FFFFFF" opacity="0.5"/>`
}

// A placeholder logo for a product folder that has none: a rounded tile with a download arrow.
export function logo(c, size) {
  const s = size / 160
  return svg(
    size,
    size,
    `<defs>
  <linearGradient id="lg" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="${c.light}"/><stop offset="1" stop-color="${c.dark}"/>
  </linearGradient>
</defs>
<g transform="scale(${s})">
  <rect x="8" y="8" width="144" height="144" rx="34" fill="url(#lg)"/>
  <path d="M80 40 V104 M56 82 L80 106 L104 82" fill="none" stroke="#FFFFFF" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>
  <path d="M50 124 H110" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round" opacity="0.85"/>
</g>`,
  )
}

export function welcome(c) {
  return svg(1172, 500, backdrop(c, 1172, 500, 'w'))
}

// The round symbols of the slides, drawn in a 300 x 300 box centred at (150, 150). No words:
// the caption beside the symbol is the product's text, translated like every other.
const SYMBOLS = {
  star: (c) => `<path d="M150 70 L172 124 L230 128 L185 165 L200 222 L150 191 L100 222 L115 165 L70 128 L128 124 Z" fill="#FFFFFF" stroke="#FFFFFF" stroke-width="8" stroke-linejoin="round"/>
  <circle cx="150" cy="152" r="16" fill="${c.light}"/>`,
  diamond: (c) => `<path d="M96 112 L124 80 H176 L204 112 L150 204 Z" fill="#FFFFFF"/>
  <path d="M96 112 H204 M124 80 L138 112 L150 204 L162 112 L176 80" fill="none" stroke="${c.light}" stroke-width="5" stroke-linejoin="round"/>`,
  microphone: () => `<rect x="124" y="66" width="52" height="96" rx="26" fill="#FFFFFF"/>
  <path d="M104 136 A46 46 0 0 0 196 136" fill="none" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"/>
  <path d="M150 182 V210 M126 212 H174" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"/>`,
  shield: (c) => `<path d="M150 66 L206 88 V138 C206 174 182 198 150 214 C118 198 94 174 94 138 V88 Z" fill="#FFFFFF"/>
  <path d="M124 140 L144 160 L180 120" fill="none" stroke="${c.main}" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>`,
  bolt: () => `<path d="M164 62 L108 160 H146 L134 236 L194 132 H156 Z" fill="#FFFFFF" stroke="#FFFFFF" stroke-width="6" stroke-linejoin="round"/>`,
}
const SYMBOL_ORDER = ['star', 'diamond', 'microphone', 'shield', 'bolt']

function slide(c, symbol) {
  return svg(
    1172,
    500,
    `${backdrop(c, 1172, 500, 's')}
<defs>
  <linearGradient id="sym" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="${c.light}"/><stop offset="1" stop-color="${c.dark}"/>
  </linearGradient>
</defs>
<g transform="translate(110 100)">
  <circle cx="150" cy="150" r="172" fill="${c.main}" opacity="0.12"/>
  <circle cx="150" cy="150" r="140" fill="url(#sym)"/>
  ${SYMBOLS[symbol](c)}
  <circle cx="252" cy="246" r="42" fill="#FFFFFF"/>
  <circle cx="252" cy="246" r="34" fill="${c.dark}"/>
  <path d="M252 228 V262 M238 249 L252 263 L266 249" fill="none" stroke="#FFFFFF" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>
</g>`,
  )
}

// A laptop with a wrench and a screwdriver, and a badge: a warning mark or a tick.
export function laptop(theme, badge) {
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


// The theme a product's pictures are drawn in: its own, or blue for a name with no colours here.
export function themeOf(appResource) {
  return THEMES[appResource?.theme] ? appResource.theme : 'blue'
}

// A slide's file name is a path under glissa/: only plain names are drawn.
const PICTURE_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]*\.png$/

// Served path -> SVG text of the welcome banner and every slide of one product, with their size.
// The same product data always gives the same drawings.
export function productDrawings(appResource) {
  const c = THEMES[themeOf(appResource)]
  const out = { 'welcome.png': { svg: welcome(c), width: 1172, height: 500 } }
  ;(appResource?.glissa || []).forEach((entry, i) => {
    if (!PICTURE_NAME.test(entry?.image || '')) return
    out[`glissa/${entry.image}`] = { svg: slide(c, SYMBOL_ORDER[i % SYMBOL_ORDER.length]), width: 1172, height: 500 }
  })
  return out
}

// PNG bytes of one drawing. rsvg-convert reads the SVG on its standard input, so nothing is
// written beside the sources, and its output depends on nothing but the SVG and the size.
export function renderPng({ svg: text, width, height }) {
  try {
    return execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height)], {
      input: text,
      maxBuffer: 64 << 20,
    })
  } catch (e) {
    const why = e.code === 'ENOENT' ? 'rsvg-convert is not installed (Debian: apt-get install librsvg2-bin)' : String(e.stderr || e.message).trim()
    throw new Error(`cannot render the page's pictures: ${why}`)
  }
}
