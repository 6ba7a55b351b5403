// Bakes one product's build data into the page: the three documents of product.json become the
// virtual module "virtual:kestrel-product", and the product's pictures plus the two font faces
// are served by the dev server and written into dist at their fixed paths. The welcome banner
// and the slides are drawn from the product's theme on every build, so they always follow it;
// a picture the maker put in the folder's page/ under the same name is used instead.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { productDrawings, renderPng } from './art.mjs'

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const VIRTUAL_ID = 'virtual:kestrel-product'
const RESOLVED_ID = '\0' + VIRTUAL_ID

export function productDir(name = process.env.KESTREL_PRODUCT || 'tamrisk-clipway') {
  // The name picks a folder under product/; refuse anything that could walk out of it.
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name) || name.includes('..')) {
    throw new Error(`KESTREL_PRODUCT is not a product folder name: ${JSON.stringify(name)}`)
  }
  return path.join(pageDir, '..', 'product', name)
}

export function readProduct(dir = productDir()) {
  const file = path.join(dir, 'product.json')
  let doc
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'))
  } catch (e) {
    throw new Error(`cannot read product data ${file}: ${e.message}`)
  }
  for (const key of ['appInfo', 'appResource', 'licenseResource']) {
    if (typeof doc[key] !== 'object' || doc[key] === null) {
      throw new Error(`${file} has no "${key}" object`)
    }
  }
  return { appInfo: doc.appInfo, appResource: doc.appResource, licenseResource: doc.licenseResource }
}

const fontDir = path.join(pageDir, 'node_modules', '@expo-google-fonts', 'nunito-sans')
const FONTS = {
  'font/Nunito Sans-Bold600.ttf': path.join(fontDir, '600SemiBold', 'NunitoSans_600SemiBold.ttf'),
  'font/Nunito Sans-Bold700.ttf': path.join(fontDir, '700Bold', 'NunitoSans_700Bold.ttf'),
  'font/OFL.txt': path.join(fontDir, 'LICENSE_FONT'),
}

function listFiles(root, rel = '') {
  const out = []
  for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const child = rel ? `${rel}/${entry.name}` : entry.name
    if (entry.isDirectory()) out.push(...listFiles(root, child))
    else if (entry.isFile()) out.push(child)
  }
  return out
}

// The product data the page is built with. The browser tests build the same product in each
// colour theme, pictures included.
function buildData(dir, theme = process.env.KESTREL_TEST_THEME) {
  const data = readProduct(dir)
  if (theme) data.appResource.theme = theme
  return data
}

// Served path (no leading slash) -> { file } on disk or { drawing } to render.
function staticFiles(dir, appResource) {
  const files = {}
  for (const [rel, file] of Object.entries(FONTS)) files[rel] = { file }
  for (const [rel, drawing] of Object.entries(productDrawings(appResource))) files[rel] = { drawing }
  const pictures = path.join(dir, 'page')
  if (fs.existsSync(pictures)) {
    for (const rel of listFiles(pictures)) files[rel] = { file: path.join(pictures, rel) }
  }
  return files
}

// Renders each distinct drawing once per plugin instance: the dev server asks for the same
// slides over and over, and a build emits each once.
function renderer() {
  const done = new Map()
  return (drawing) => {
    const key = `${drawing.width}x${drawing.height}\n${drawing.svg}`
    if (!done.has(key)) done.set(key, renderPng(drawing))
    return done.get(key)
  }
}

const MIME = { '.png': 'image/png', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8' }

// `dir` and `theme` are for tests; a build takes the product from KESTREL_PRODUCT.
export function kestrelProduct({ dir = productDir(), theme } = {}) {
  const render = renderer()
  return {
    name: 'kestrel-product',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null
    },
    load(id) {
      if (id !== RESOLVED_ID) return null
      this.addWatchFile(path.join(dir, 'product.json'))
      const { appInfo, appResource, licenseResource } = buildData(dir, theme)
      return [
        `export const appInfo = ${JSON.stringify(appInfo)}`,
        `export const appResource = ${JSON.stringify(appResource)}`,
        `export const licenseResource = ${JSON.stringify(licenseResource)}`,
      ].join('\n')
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const wanted = decodeURIComponent((req.url || '').split('?')[0]).replace(/^\//, '')
        const found = staticFiles(dir, buildData(dir, theme).appResource)[wanted]
        if (!found) return next()
        res.setHeader('Content-Type', MIME[path.extname(wanted)] || 'application/octet-stream')
        if (found.file) fs.createReadStream(found.file).pipe(res)
        else res.end(render(found.drawing))
      })
    },
    generateBundle() {
      const files = staticFiles(dir, buildData(dir, theme).appResource)
      for (const fileName of Object.keys(files).sort()) {
        const { file, drawing } = files[fileName]
        if (file && !fs.existsSync(file)) this.error(`missing page file ${file}`)
        let source
        try {
          source = file ? fs.readFileSync(file) : render(drawing)
        } catch (e) {
          this.error(`${fileName}: ${e.message}`)
        }
        this.emitFile({ type: 'asset', fileName, source })
      }
    },
  }
}
