#!/usr/bin/env node
// Draws the committed pictures that do not depend on a product's theme choice: the error and
// success pictures of every theme (public/<theme>/) and a placeholder logo for a product folder
// that has none (the window icon is built from the folder's logo.png, so it must be a file).
// The SVG is kept in art/. The welcome banner and the slides are not drawn here: the page build
// draws them from the product's theme every time (scripts/product-plugin.js).
//   npm run assets [-- PRODUCT...]
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { THEMES, laptop, logo, renderPng, themeOf } from './art.mjs'

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const productsDir = path.join(pageDir, '..', 'product')
const artDir = path.join(pageDir, 'art')

function render(name, text, out, width, height) {
  const svgFile = path.join(artDir, name)
  fs.mkdirSync(path.dirname(svgFile), { recursive: true })
  fs.mkdirSync(path.dirname(out), { recursive: true })
  fs.writeFileSync(svgFile, text)
  fs.writeFileSync(out, renderPng({ svg: text, width, height }))
  console.log(`${path.relative(path.join(pageDir, '..'), out)} ${width}x${height}`)
}

// A placeholder logo in the product's theme, only when the folder has no logo of its own.
function renderLogo(name) {
  const dir = path.join(productsDir, name)
  if (fs.existsSync(path.join(dir, 'logo.png'))) return
  const product = JSON.parse(fs.readFileSync(path.join(dir, 'product.json'), 'utf8'))
  const c = THEMES[themeOf(product.appResource)]
  render(`${name}/logo-512.svg`, logo(c, 512), path.join(dir, 'logo.png'), 512, 512)
  render(`${name}/logo.svg`, logo(c, 160), path.join(dir, 'page', 'logo.png'), 160, 160)
}

// Every product folder, or the ones named: npm run assets -- template
const named = process.argv.slice(2)
const products = named.length
  ? named
  : fs.readdirSync(productsDir).filter((n) => fs.existsSync(path.join(productsDir, n, 'product.json')))
for (const name of products) {
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name)) throw new Error(`not a product folder name: ${name}`)
  renderLogo(name)
}
for (const theme of Object.keys(THEMES)) {
  render(`${theme}/error.svg`, laptop(theme, 'error'), path.join(pageDir, 'public', theme, 'error.png'), 180, 120)
  render(`${theme}/succeed.svg`, laptop(theme, 'succeed'), path.join(pageDir, 'public', theme, 'succeed.png'), 180, 120)
}
