// The welcome banner and the slides come out of the page build in the product's theme colours,
// with no words in them, the same bytes for the same product, and a maker's own picture wins.
// Runs the real product plugin on a product folder in a temp directory, with the real
// rsvg-convert.
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'
import { kestrelProduct } from '../../scripts/product-plugin.js'
import { THEMES, laptop, logo, productDrawings } from '../../scripts/art.mjs'

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
const template = JSON.parse(fs.readFileSync(path.join(pageDir, '..', 'product', 'template', 'product.json'), 'utf8'))

// A product folder holding only product.json, in the given theme.
const folders = []
after(() => folders.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })))
function productFolder(theme) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-art-'))
  folders.push(dir)
  writeTheme(dir, theme)
  return dir
}
function writeTheme(dir, theme) {
  const doc = structuredClone(template)
  doc.appResource.theme = theme
  fs.writeFileSync(path.join(dir, 'product.json'), JSON.stringify(doc))
}

// The files the plugin writes into dist, as the build would (fonts left out).
function build(dir) {
  const emitted = {}
  const ctx = {
    emitFile: ({ fileName, source }) => (emitted[fileName] = Buffer.from(source)),
    error: (msg) => {
      throw new Error(msg)
    },
  }
  kestrelProduct({ dir }).generateBundle.call(ctx)
  return Object.fromEntries(Object.entries(emitted).filter(([name]) => !name.startsWith('font/')))
}

// Width, height and the RGB of one pixel of an 8-bit RGB or RGBA PNG.
function decodePng(buf) {
  assert.equal(buf.subarray(1, 4).toString(), 'PNG')
  let width, height, channels
  const data = []
  for (let at = 8; at < buf.length; ) {
    const len = buf.readUInt32BE(at)
    const type = buf.subarray(at + 4, at + 8).toString()
    const body = buf.subarray(at + 8, at + 8 + len)
    if (type === 'IHDR') {
      width = body.readUInt32BE(0)
      height = body.readUInt32BE(4)
      assert.equal(body[8], 8, '8 bits a channel')
      channels = { 2: 3, 6: 4 }[body[9]]
      assert.ok(channels, `colour type ${body[9]}`)
    }
    if (type === 'IDAT') data.push(body)
    at += 12 + len
  }
  const raw = zlib.inflateSync(Buffer.concat(data))
  const stride = width * channels
  const rows = []
  for (let y = 0, prev = Buffer.alloc(stride); y < height; y++) {
    const filter = raw[y * (stride + 1)]
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)))
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0
      const b = prev[i]
      const c = i >= channels ? prev[i - channels] : 0
      const p = a + b - c
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c
      row[i] = (row[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff
    }
    rows.push(row)
    prev = row
  }
  const pixel = (x, y) => [...rows[y].subarray(x * channels, x * channels + 3)]
  return { width, height, pixel }
}

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16))
// The theme whose colour `key` is nearest to the pixel.
function nearestTheme(pixel, key) {
  const distance = (theme) => rgb(THEMES[theme][key]).reduce((sum, v, i) => sum + (v - pixel[i]) ** 2, 0)
  return Object.keys(THEMES).sort((a, b) => distance(a) - distance(b))[0]
}

const SLIDES = template.appResource.glissa.map((s) => `glissa/${s.image}`)

test('a theme change in product.json redraws the welcome banner and every slide in its colours', () => {
  const dir = productFolder('blue')
  const drawn = {}
  for (const theme of ['blue', 'orange']) {
    writeTheme(dir, theme)
    drawn[theme] = build(dir)
    assert.deepEqual(Object.keys(drawn[theme]).sort(), ['welcome.png', ...SLIDES].sort())
    for (const [name, png] of Object.entries(drawn[theme])) {
      const { width, height, pixel } = decodePng(png)
      assert.deepEqual([width, height], [1172, 500], name)
      // The slide's round symbol is in the theme's button colours; the banner's lower right
      // corner lies under a ring of the theme's pale colour.
      const [x, y, key] = name === 'welcome.png' ? [1100, 480, 'pale'] : [260, 130, 'main']
      assert.equal(nearestTheme(pixel(x, y), key), theme, `${name} at (${x}, ${y}) is ${pixel(x, y)}`)
    }
  }
  for (const name of Object.keys(drawn.blue)) assert.notDeepEqual(drawn.blue[name], drawn.orange[name], name)
})

test('the same product gives the same bytes', () => {
  const dir = productFolder('cyan')
  assert.deepEqual(build(dir), build(dir))
})

test('no picture has words in it, in any theme', () => {
  for (const theme of Object.keys(THEMES)) {
    const drawings = productDrawings({ ...template.appResource, theme })
    assert.ok(Object.keys(drawings).length > 1)
    drawings['error.png'] = { svg: laptop(theme, 'error') }
    drawings['succeed.png'] = { svg: laptop(theme, 'succeed') }
    drawings['logo.png'] = { svg: logo(THEMES[theme], 160) }
    for (const [name, { svg }] of Object.entries(drawings)) {
      assert.doesNotMatch(svg, /<(text|tspan|textPath|foreignObject)\b|font-/, `${theme} ${name}`)
      for (const other of Object.keys(THEMES).filter((t) => t !== theme)) {
        assert.ok(!svg.includes(THEMES[other].main), `${theme} ${name} carries ${other}'s colour`)
      }
    }
  }
})

test("a maker's own picture in the folder's page/ is used as it is", () => {
  const dir = productFolder('green')
  const own = fs.readFileSync(path.join(pageDir, '..', 'product', 'template', 'page', 'logo.png'))
  fs.mkdirSync(path.join(dir, 'page', 'glissa'), { recursive: true })
  fs.writeFileSync(path.join(dir, 'page', 'glissa', 'slide01.png'), own)
  const out = build(dir)
  assert.deepEqual(out['glissa/slide01.png'], own)
  assert.notDeepEqual(out['glissa/slide00.png'], own)
})

test('a slide name that could leave glissa/ is not drawn', () => {
  const drawings = productDrawings({ theme: 'blue', glissa: [{ image: '../escape.png' }, { image: 'ok.png' }] })
  assert.deepEqual(Object.keys(drawings).sort(), ['glissa/ok.png', 'welcome.png'])
})
