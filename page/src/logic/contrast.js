// Text colours that product data gives for text over pictures (the welcome banner, the slides)
// are brand colours, often too light to read on the pale pictures. The page keeps their hue and
// darkens them until they read on white at a ratio with room to spare, which holds on any
// background at least as light as the pictures' pale areas.

/** The ratio against white that still gives 4.5:1 on a background of 90 % luminance. */
export const PICTURE_TEXT_RATIO = 5

function parseHex(colour) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(colour ?? '').trim())
  if (!m) return null
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1]
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16))
}

const toHex = (rgb) => `#${rgb.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`

function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

/** The contrast ratio of two colours given as "#rrggbb" (or "#rgb"); null when one is not. */
export function contrastRatio(a, b) {
  const x = parseHex(a)
  const y = parseHex(b)
  if (!x || !y) return null
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p)
  return (hi + 0.05) / (lo + 0.05)
}

/**
 * The colour itself when it reads on white at `ratio`, else the same hue darkened (each channel
 * scaled down alike) until it does. A value that is not a hex colour is returned unchanged.
 */
export function readableOnWhite(colour, ratio = PICTURE_TEXT_RATIO) {
  const rgb = parseHex(colour)
  if (!rgb) return colour
  if (contrastRatio(toHex(rgb), '#ffffff') >= ratio) return colour
  for (let scale = 1; scale > 0; scale -= 0.01) {
    const shade = toHex(rgb.map((v) => Math.floor(v * scale)))
    if (contrastRatio(shade, '#ffffff') >= ratio) return shade
  }
  return '#000000'
}
