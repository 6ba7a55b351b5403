// Bakes one product's build data into the page: the three documents of product.json become the
// virtual module "virtual:kestrel-product", and the product's pictures plus the two font faces
// are served by the dev server and written into dist at their fixed paths.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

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

// Served path (no leading slash) -> file on disk.
function staticFiles(dir) {
  const files = { ...FONTS }
  const pictures = path.join(dir, 'page')
  if (fs.existsSync(pictures)) {
    for (const rel of listFiles(pictures)) files[rel] = path.join(pictures, rel)
  }
  return files
}

const MIME = { '.png': 'image/png', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8' }

export function kestrelProduct() {
  const dir = productDir()
  return {
    name: 'kestrel-product',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null
    },
    load(id) {
      if (id !== RESOLVED_ID) return null
      this.addWatchFile(path.join(dir, 'product.json'))
      const { appInfo, appResource, licenseResource } = readProduct(dir)
      // Lets the browser tests build the same product in each colour theme.
      if (process.env.KESTREL_TEST_THEME) appResource.theme = process.env.KESTREL_TEST_THEME
      return [
        `export const appInfo = ${JSON.stringify(appInfo)}`,
        `export const appResource = ${JSON.stringify(appResource)}`,
        `export const licenseResource = ${JSON.stringify(licenseResource)}`,
      ].join('\n')
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const wanted = decodeURIComponent((req.url || '').split('?')[0]).replace(/^\//, '')
        const file = staticFiles(dir)[wanted]
        if (!file) return next()
        res.setHeader('Content-Type', MIME[path.extname(file)] || 'application/octet-stream')
        fs.createReadStream(file).pipe(res)
      })
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(staticFiles(dir))) {
        if (!fs.existsSync(file)) this.error(`missing page file ${file}`)
        this.emitFile({ type: 'asset', fileName, source: fs.readFileSync(file) })
      }
    },
  }
}
