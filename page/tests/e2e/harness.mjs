// Shared pieces of the browser tests: building the page, a loopback static server, Debian's
// Chromium through playwright-core, and the fake native side (window.__kestrelFake).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import http from 'node:http'
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'
import { chromium } from 'playwright-core'

export const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
export const repoDir = path.resolve(pageDir, '..')
export const artifacts = path.join(repoDir, 'tests', 'artifacts', 'page')

const vite = path.join(pageDir, 'node_modules', '.bin', 'vite')

function newestChange(entries) {
  let newest = 0
  for (const entry of entries) {
    if (!fs.existsSync(entry)) continue
    const stat = fs.statSync(entry)
    if (stat.isDirectory()) {
      newest = Math.max(newest, newestChange(fs.readdirSync(entry).map((e) => path.join(entry, e))))
    } else {
      newest = Math.max(newest, stat.mtimeMs)
    }
  }
  return newest
}

const SOURCES = ['src', 'public', 'index.html', 'trace.html', 'vite.config.js', 'scripts', 'package-lock.json']
  .map((p) => path.join(pageDir, p))
  .concat(path.join(repoDir, 'product', process.env.KESTREL_PRODUCT || 'tamrisk-clipway'))

/** The built page of the product's own theme: dist/, built first when missing or older than its sources. */
export function productBuild() {
  const dist = path.join(pageDir, 'dist')
  const index = path.join(dist, 'index.html')
  if (!fs.existsSync(index) || fs.statSync(index).mtimeMs < newestChange(SOURCES)) build(dist, {})
  return dist
}

/** The same product built in another colour theme, into the test artifacts; reused while fresh. */
export function themeBuild(theme) {
  const out = path.join(artifacts, 'builds', theme)
  const index = path.join(out, 'index.html')
  if (!fs.existsSync(index) || fs.statSync(index).mtimeMs < newestChange(SOURCES)) build(out, { KESTREL_TEST_THEME: theme })
  return out
}

function build(outDir, env) {
  const run = spawnSync(vite, ['build', '--logLevel', 'error', '--outDir', outDir, '--emptyOutDir'], {
    cwd: pageDir,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 120_000,
  })
  if (run.status !== 0) throw new Error(`vite build failed:\n${run.stdout}\n${run.stderr}`)
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
}

/** Serves one directory on 127.0.0.1 at an ephemeral port. */
export async function serve(root) {
  const server = http.createServer((req, res) => {
    let rel
    try {
      rel = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    } catch {
      res.writeHead(400).end()
      return
    }
    const file = path.join(root, path.normalize(rel === '/' ? '/index.html' : rel))
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream' })
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) }
}

/** Debian's Chromium, headless, with a fresh profile that is removed on close. */
export async function launch({ locale = 'en-US' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-page-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale,
    viewport: { width: 588, height: 441 },
    timeout: 60_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    async close() {
      await context.close()
      fs.rmSync(profile, { recursive: true, force: true })
    },
  }
}

/**
 * The fake native side, installed before the page's own script runs. `init` waits until the
 * test releases it when initDelayed is set; `install` answers only when its run ends; every call
 * is recorded in window.__calls.
 */
export function fakeNative(options) {
  window.__calls = []
  window.__kestrelFake = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() })
      // a native side that does not have the command yet answers as its dispatcher does
      if ((options.refuse ?? []).includes(cmd)) return Promise.reject(new Error(`command ${cmd} not found`))
      switch (cmd) {
        case 'init':
          if (options.initFails) return Promise.reject(new Error('init failed'))
          if (options.initDelayed) return new Promise((resolve) => (window.__releaseInit = () => resolve(options.initAnswer)))
          return Promise.resolve(options.initAnswer)
        case 'install':
          return new Promise((resolve) => (window.__endInstall = () => resolve(null)))
        case 'host_pick_folder':
          return Promise.resolve(options.pickFolder ?? null)
        case 'check_install_dir':
          return Promise.resolve(options.writable ?? true)
        case 'error_report_preview':
          return Promise.resolve(options.reportPreview ?? { sent: false, off: true })
        case 'quit_app':
          return new Promise(() => {})
        default:
          return Promise.resolve(null)
      }
    },
  }
}

export const INIT_ANSWER = JSON.stringify({
  installDir: '/Applications/Tamrisk Clipway.app',
  deviceId: '5f0c8a2e-7d1b-4c3e-9a6f-2b8e4d1c0a97',
  env: { traceURL: '' },
})

/** Opens the page with a fake native side and a controllable clock; records every request. */
export async function openPage(context, baseUrl, options = {}) {
  const page = await context.newPage()
  const requests = []
  const consoleLines = []
  page.on('request', (r) => requests.push(r.url()))
  page.on('console', (m) => consoleLines.push(m.text()))
  // Page timers run only when a test moves the clock.
  await page.clock.install({ time: new Date('2026-12-01T10:00:00Z') })
  await page.clock.pauseAt(new Date('2026-12-01T10:00:01Z'))
  const { language, reducedMotion, ...native } = options
  if (language) await page.addInitScript((t) => Object.defineProperty(Navigator.prototype, 'language', { get: () => t }), language)
  if (reducedMotion) await page.emulateMedia({ reducedMotion })
  await page.addInitScript(fakeNative, { initAnswer: INIT_ANSWER, ...native })
  await page.goto(`${baseUrl}/index.html`)
  await page.waitForSelector('.app')
  return { page, requests, consoleLines }
}

export const emit = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__kestrel.emit(n, p), [name, payload])

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd)

export async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true })
  const file = path.join(artifacts, `${name}.png`)
  await page.screenshot({ path: file, animations: 'disabled' })
  return file
}

const axeSource = createRequire(path.join(pageDir, 'package.json')).resolve('axe-core/axe.min.js')

/**
 * axe-core's findings on the page as it stands. axe waits on timers, and the page's clock only
 * moves when told, so the clock is stepped until the run has finished.
 */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeSource })
  await page.evaluate(() => {
    window.__axeResult = null
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => (window.__axeResult = { violations: r.violations }),
      (e) => (window.__axeResult = { error: String(e) }),
    )
  })
  while (!(await page.evaluate(() => window.__axeResult !== null))) await page.clock.runFor(1)
  const result = await page.evaluate(() => window.__axeResult)
  if (result.error) throw new Error(`axe failed: ${result.error}`)
  return result.violations
}
