// Languages, fonts, the keyboard, assistive technology and the error view per failure kind.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { productBuild, themeBuild, serve, launch, openPage, emit, calls, shot, axeViolations, INIT_ANSWER } from './harness.mjs'

const MB = 1024 * 1024
const LOG_PATH = '/Users/ada/Library/Logs/com.tamrisk.clipway/installer.log'
const WITH_LOG = JSON.stringify({ ...JSON.parse(INIT_ANSWER), logPath: LOG_PATH })

let browser
const servers = {}

before(async () => {
  servers.green = await serve(productBuild())
  for (const theme of ['blue', 'cyan', 'orange']) servers[theme] = await serve(themeBuild(theme))
  browser = await launch()
})

after(async () => {
  await browser?.close()
  for (const s of Object.values(servers)) await s.close()
})

const view = (page) => page.getAttribute('.app', 'data-view')
const text = async (page, selector) => (await page.textContent(selector)).trim()
const focused = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? document.activeElement?.className ?? null)
const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON())

async function failWith(page, payload) {
  await page.waitForSelector('.app[data-view=getInfo]')
  await emit(page, 'install_finished', { error: true, message: 'Download failed', kind: null, detail: null, context: null, ...payload })
  await page.waitForSelector('.app[data-view=error]')
}

test('a browser language with a region reads its language; right-to-left languages mirror the page', async () => {
  // tag, lang written on the document, dir, the Install button's label
  const cases = [
    ['ja-JP', 'ja', 'ltr', 'インストール'],
    ['ko-KR', 'ko', 'ltr', '설치'],
    ['ru-RU', 'ru', 'ltr', 'Установить'],
    ['zh-HK', 'zh-TW', 'ltr', '安裝'],
    ['zh-MO', 'zh-TW', 'ltr', '安裝'],
    ['zh-SG', 'zh-CN', 'ltr', '安装'],
    ['uk-UA', 'uk', 'ltr', 'Встановити'],
    ['pt-BR', 'pt', 'ltr', 'Instalar'],
    ['lv-LV', 'en', 'ltr', 'Install'],
    ['ar-EG', 'ar', 'rtl', 'تثبيت'],
    ['he-IL', 'he', 'rtl', 'התקנה'],
    ['fa-IR', 'fa', 'rtl', 'نصب'],
  ]
  for (const [tag, lang, dir, install] of cases) {
    const { page } = await openPage(browser.context, servers.green.url, { language: tag, initDelayed: true })
    try {
      await page.waitForSelector('[data-testid=welcome-banner]')
      assert.deepEqual(
        [await page.getAttribute('html', 'lang'), await page.getAttribute('html', 'dir'), await text(page, '[data-testid=install]')],
        [lang, dir, install],
        tag,
      )
      const banner = await box(page, '[data-testid=welcome-banner]')
      const logo = await box(page, '.welcome-banner__logo')
      const title = await box(page, '.welcome-banner__title')
      const link = await box(page, '[data-testid=licence-link]')
      const customize = await box(page, '[data-testid=customize]')
      if (dir === 'rtl') {
        // the logo at the right with the title to its left; the agreement at the right, Customize at the left
        assert.equal(banner.right - logo.right, 54, `${tag}: logo mirrored`)
        assert.ok(title.right <= logo.left, `${tag}: title left of the logo`)
        assert.ok(customize.right <= link.left, `${tag}: Customize left of the agreement`)
        assert.equal(await page.$eval('.welcome__agreement', (el) => getComputedStyle(el).direction), 'rtl')
      } else {
        assert.equal(logo.left - banner.left, 54, `${tag}: logo in place`)
        assert.ok(title.left >= logo.right, `${tag}: title right of the logo`)
        assert.ok(link.right <= customize.left, `${tag}: agreement left of Customize`)
      }
      if (tag === 'ja-JP' || tag === 'ar-EG') {
        await page.evaluate(() => document.fonts.ready)
        await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { polling: 50 })
        await shot(page, `green-welcome-${lang}`)
      }
    } finally {
      await page.close()
    }
  }
})

test('right to left: the slides keep their pictures, the captions and the progress run from the right', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { language: 'ar' })
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    assert.equal(await page.getAttribute('[data-testid=carousel]', 'dir'), 'ltr')
    assert.equal(await page.$eval('.carousel__caption', (el) => getComputedStyle(el).direction), 'rtl')
    await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 25, total_bytes: 8 * MB })
    await page.waitForSelector('.app[data-view=download]')
    const bar = await box(page, '.k-progress')
    const fill = await box(page, '.k-progress__fill')
    assert.equal(Math.round(fill.right), Math.round(bar.right))
    assert.equal(Math.round(fill.width), Math.round(bar.width / 4))
  } finally {
    await page.close()
  }
})

test('text is set in the shipped Nunito Sans faces; scripts the font lacks fall back whole', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initDelayed: true })
  try {
    await page.waitForSelector('[data-testid=welcome-banner]')
    await page.evaluate(() => document.fonts.ready)
    const fonts = await page.evaluate(() => {
      const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Nunito Sans')
      // the same text, once in the page's own font stack and once in the fallback alone
      const width = (sample, family, weight) => {
        const span = document.createElement('span')
        span.textContent = sample
        span.style.cssText = `position:absolute;white-space:nowrap;font-size:40px;font-weight:${weight};${family ? `font-family:${family}` : ''}`
        document.body.appendChild(span)
        const w = span.getBoundingClientRect().width
        span.remove()
        return w
      }
      const page = (sample, weight = 400) => width(sample, '', weight)
      const fallback = (sample, weight = 400) => width(sample, 'DejaVu Sans, sans-serif', weight)
      return {
        faces: faces.map((f) => `${f.weight} ${f.status}`).sort(),
        rootFamily: getComputedStyle(document.documentElement).fontFamily,
        buttonFamily: getComputedStyle(document.querySelector('[data-testid=install] .k-btn__label')).fontFamily,
        latin: [page('Install the End User License Agreement'), fallback('Install the End User License Agreement')],
        latinBold: [page('Tamrisk Clipway', 700), fallback('Tamrisk Clipway', 700), page('Tamrisk Clipway', 600)],
        cyrillic: [page('Установить программу'), fallback('Установить программу')],
        // Greek is not covered: even the letters the font has as math symbols come from the fallback
        greek: [page('ΩμέγαΔέλταΣίγμα'), fallback('ΩμέγαΔέλταΣίγμα')],
        check: document.fonts.check('600 16px "Nunito Sans"') && document.fonts.check('700 16px "Nunito Sans"'),
        // text shows at once in a fallback while a face loads, never invisible
        display: [...new Set([...document.fonts].map((f) => f.display))],
      }
    })
    assert.deepEqual(fonts.faces, ['100 600 loaded', '700 900 loaded'])
    assert.match(fonts.rootFamily, /^"Nunito Sans", /)
    assert.match(fonts.buttonFamily, /^"Nunito Sans", /)
    assert.ok(fonts.check)
    assert.deepEqual(fonts.display, ['swap'])
    assert.notEqual(Math.round(fonts.latin[0]), Math.round(fonts.latin[1]), 'Latin text in Nunito Sans')
    assert.notEqual(Math.round(fonts.latinBold[0]), Math.round(fonts.latinBold[1]), 'bold text in Nunito Sans')
    assert.notEqual(Math.round(fonts.latinBold[0]), Math.round(fonts.latinBold[2]), 'bold uses the Bold file')
    assert.notEqual(Math.round(fonts.cyrillic[0]), Math.round(fonts.cyrillic[1]), 'Cyrillic in Nunito Sans')
    assert.equal(Math.round(fonts.greek[0]), Math.round(fonts.greek[1]), 'Greek entirely in the fallback')
  } finally {
    await page.close()
  }
})

test('keyboard: Tab order, visible focus, Enter and Space, dialogs stacked in opening order, Escape, focus return', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initDelayed: true, pickFolder: '/Volumes/Apps' })
  try {
    await page.waitForSelector('[data-testid=welcome-banner]')
    // while init is outstanding Install is disabled and left out
    const order = []
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab')
      order.push(await focused(page))
    }
    assert.deepEqual(order, ['k-checkbox k-checkbox--checked', 'licence-link', 'customize'])
    await page.keyboard.press('Shift+Tab')
    const ring = await page.$eval('[data-testid=licence-link]', (el) => {
      const s = getComputedStyle(el)
      return [s.outlineStyle, s.outlineWidth, s.outlineColor]
    })
    assert.deepEqual(ring, ['solid', '2px', 'rgb(31, 56, 43)'])

    // Enter opens the licence; focus goes to its text and stays inside the dialog
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-testid=licence-dialog]')
    assert.equal(await focused(page), 'licence-dialog__scroll')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'licence-ok')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'licence-dialog__scroll')
    await page.keyboard.press('Shift+Tab')
    assert.equal(await focused(page), 'licence-ok')

    // a close request now: the quit question opens above the licence and takes the focus
    await emit(page, 'close_requested', null)
    await page.waitForSelector('[data-testid=quit-dialog]')
    assert.equal(await focused(page), 'continue')
    const onTop = await page.evaluate(() => {
      const q = document.querySelector('[data-testid=quit-dialog]')
      const r = q.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      const z = (sel) => Number(getComputedStyle(document.querySelector(sel).closest('.k-modal')).zIndex)
      return { hit: q.contains(hit), quit: z('[data-testid=quit-dialog]'), licence: z('[data-testid=licence-dialog]') }
    })
    assert.ok(onTop.hit, 'the quit question is drawn above the licence')
    assert.ok(onTop.quit > onTop.licence)
    for (const key of ['Tab', 'Tab']) await page.keyboard.press(key)
    assert.equal(await focused(page), 'quit', 'Tab stays in the top dialog')

    // Escape closes only the top dialog, then the next; focus goes back each time
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid=quit-dialog]', { state: 'detached' })
    assert.ok(await page.$('[data-testid=licence-dialog]'), 'the licence is still open')
    assert.equal(await focused(page), 'licence-ok')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid=licence-dialog]', { state: 'detached' })
    assert.equal(await focused(page), 'licence-link')
    assert.deepEqual(await calls(page, 'quit_app'), [])

    // Space on Customize; the folder button by Enter; the checkbox by Space
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'customize')
    await page.keyboard.press(' ')
    await page.waitForSelector('.app[data-view=setup]')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'install-dir')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'browse')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.querySelector('[data-testid=install-dir]').value === '/Volumes/Apps', null, { polling: 50 })
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'shortcut')
    await page.keyboard.press(' ')
    assert.equal(await page.getAttribute('[data-testid=shortcut]', 'aria-checked'), 'false')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'install')
    await page.keyboard.press('Enter')
    await page.waitForSelector('.app[data-view=getInfo]')
    assert.deepEqual(
      (await calls(page, 'install')).map((a) => [a.installDir, a.createShortcut]),
      [['/Volumes/Apps', false]],
    )

    // the quit question in a running install: Escape is Continue
    await emit(page, 'close_requested', null)
    await page.waitForSelector('[data-testid=quit-dialog]')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid=quit-dialog]', { state: 'detached' })
    assert.equal(await view(page), 'getInfo')
  } finally {
    await page.close()
  }
})

test('the error view: Details by keyboard, Copy with and without the clipboard API, Retry by Space', async () => {
  for (const clipboard of ['api', 'fallback']) {
    const { page } = await openPage(browser.context, servers.green.url, { initAnswer: WITH_LOG })
    try {
      await page.evaluate((mode) => {
        window.__copied = []
        const record = (t) => window.__copied.push(t)
        if (mode === 'api') {
          Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => record(t) }, configurable: true })
        } else {
          Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })
          document.execCommand = (cmd) => cmd === 'copy' && (record(document.activeElement.value), true)
        }
      }, clipboard)
      await failWith(page, { kind: 'network', detail: 'Could not resolve host: dl.tamrisk.example', context: { host: 'dl.tamrisk.example' } })
      assert.equal(
        await text(page, '[data-testid=error-message]'),
        'The server name dl.tamrisk.example could not be found. Check your internet connection and press Retry.',
      )
      assert.equal(await text(page, '[data-testid=announcer]'), await text(page, '[data-testid=error-message]'))
      assert.equal(await page.$('[data-testid=details]'), null)
      if (clipboard === 'api') {
        await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { polling: 50 })
        await shot(page, 'green-error-network')
      }

      await page.keyboard.press('Tab')
      assert.equal(await focused(page), 'retry')
      await page.keyboard.press('Tab')
      assert.equal(await focused(page), 'details-toggle')
      assert.equal(await page.getAttribute('[data-testid=details-toggle]', 'aria-expanded'), 'false')
      await page.keyboard.press('Enter')
      await page.waitForSelector('[data-testid=details]')
      assert.equal(await page.getAttribute('[data-testid=details-toggle]', 'aria-expanded'), 'true')
      assert.equal(await text(page, '[data-testid=details-message]'), 'Download failed')
      assert.equal(await text(page, '[data-testid=details-detail]'), 'Could not resolve host: dl.tamrisk.example')
      assert.equal(await text(page, '[data-testid=details-log]'), `Log file: ${LOG_PATH}`)
      assert.equal(await page.$eval('.error__details-text', (el) => getComputedStyle(el).userSelect), 'text')
      if (clipboard === 'api') await shot(page, 'green-error-details')

      // the order is now the details text, Copy, Retry, Details
      await page.keyboard.press('Shift+Tab')
      assert.equal(await focused(page), 'retry')
      await page.keyboard.press('Shift+Tab')
      assert.equal(await focused(page), 'copy')
      await page.keyboard.press('Enter')
      await page.waitForFunction(() => document.querySelector('[data-testid=copy]').textContent.trim() === 'Copied', null, { polling: 50 })
      assert.deepEqual(await page.evaluate(() => window.__copied), [
        `Download failed\nCould not resolve host: dl.tamrisk.example\nLog file: ${LOG_PATH}`,
      ])
      assert.equal(await focused(page), 'copy', `${clipboard}: focus stays on Copy`)

      await page.keyboard.press('Tab')
      assert.equal(await focused(page), 'retry')
      await page.keyboard.press(' ')
      await page.waitForSelector('.app[data-view=getInfo]')
      assert.equal((await calls(page, 'install')).length, 2)
      assert.equal(await text(page, '[data-testid=announcer]'), '')
    } finally {
      await page.close()
    }
  }
})

test('the error view says what happened and what to do, per failure kind and language', async () => {
  // kind, context, language, the sentence under the picture; null keeps the native text
  const cases = [
    ['disk_full', { required_bytes: 2_500_000_000 }, 'en', 'There is not enough free space on this Mac. Free at least 2.5 GB and press Retry.'],
    ['disk_full', null, 'en', 'There is not enough free space on this Mac. Free some space and press Retry.'],
    [
      'tls',
      { host: 'dl.tamrisk.example', issuer: 'Contoso Inspection CA' },
      'en',
      'The connection was intercepted by "Contoso Inspection CA". Your network may inspect secure traffic; ask your administrator to allow dl.tamrisk.example, or try another network.',
    ],
    ['proxy', { status: 407 }, 'en', 'The proxy asks for a password. Check the proxy settings of this Mac, then press Retry.'],
    ['busy', null, 'en', 'Another installation is running. Wait for it to finish, then press Retry.'],
    ['app_running', null, 'en', 'Tamrisk Clipway is running. Quit it and press Retry.'],
    ['http', { status: 404 }, 'en', 'The download server answered 404: a file is missing on the server. Please contact support.'],
    ['http', { status: 503 }, 'en', 'The download server answered with an error (HTTP 503). Please press Retry later.'],
    ['something_new', null, 'en', 'Download failed'],
    [null, null, 'de', 'Download failed'],
    ['disk_full', { required_bytes: 2_500_000_000 }, 'de', 'Auf diesem Mac ist nicht genug freier Speicherplatz. Geben Sie mindestens 2,5\u00a0GB frei und klicken Sie auf „Erneut versuchen“.'],
    [
      'tls',
      { host: 'dl.tamrisk.example', issuer: 'Contoso Inspection CA' },
      'de',
      'Die Verbindung wurde von „Contoso Inspection CA“ abgefangen. Ihr Netzwerk prüft möglicherweise verschlüsselten Datenverkehr; bitten Sie Ihren Administrator, dl.tamrisk.example freizugeben, oder versuchen Sie ein anderes Netzwerk.',
    ],
    ['busy', null, 'de', 'Eine andere Installation läuft gerade. Warten Sie, bis sie beendet ist, und klicken Sie dann auf „Erneut versuchen“.'],
    ['app_running', null, 'ja', 'Tamrisk Clipway が実行中です。終了してから「再試行」を押してください。'],
  ]
  const shots = { disk_full: 'disk-full', tls: 'tls', busy: 'busy' }
  for (const [kind, context, language, want] of cases) {
    const { page } = await openPage(browser.context, servers.green.url, { language, initAnswer: WITH_LOG })
    try {
      await failWith(page, { kind, context, detail: kind ? `cause of ${kind}` : null })
      assert.equal(await text(page, '[data-testid=error-message]'), want, `${kind} ${language}`)
      // the state report keeps the native text, the kind after it for the statistics
      assert.equal((await calls(page, 'post_state_to_tracer')).at(-1).detail, `Download failed [${kind || 'internal'}]`)
      const name = shots[kind] && (context || kind === 'busy') && `green-error-${shots[kind]}${language === 'en' ? '' : `-${language}`}`
      if (name) {
        await page.evaluate(() => document.fonts.ready)
        await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { polling: 50 })
        await shot(page, name)
      }
    } finally {
      await page.close()
    }
  }
})

test('the Details show the error report with its SHA-256, and stay usable when the native side has none', async () => {
  const sha256 = '5d41402abc4b2a76b9719d911017c592'.repeat(2)
  const reportText = '[2027-01-04][08:00:01][ERROR][kestrel] failed to install app: ~/x.7z is damaged'
  const cases = [
    { name: 'sent', native: { reportPreview: { text: reportText, sha256, sent: true, bytes: 812 } }, title: 'Report sent to support' },
    { name: 'would be sent', native: { reportPreview: { text: reportText, sha256, sent: false, bytes: 812 } }, title: 'Report that would be sent' },
    { name: 'off', native: {}, title: null },
    { name: 'refused', native: { refuse: ['error_report_preview'] }, title: null },
  ]
  for (const c of cases) {
    const { page } = await openPage(browser.context, servers.green.url, { initAnswer: WITH_LOG, ...c.native })
    try {
      await failWith(page, { kind: 'network', detail: 'Connection refused' })
      await page.click('[data-testid=details-toggle]')
      await page.waitForSelector(`[data-testid=details][data-report=${c.title === null ? 'none' : 'shown'}]`)
      assert.equal((await calls(page, 'error_report_preview')).length, 1, c.name)
      assert.equal(await text(page, '[data-testid=details-message]'), 'Download failed', c.name)
      assert.equal(await text(page, '[data-testid=details-log]'), `Log file: ${LOG_PATH}`, c.name)
      if (c.title === null) {
        assert.equal(await page.$('[data-testid=details-report]'), null, c.name)
        continue
      }
      assert.equal(await text(page, '[data-testid=details-report-title]'), c.title)
      assert.equal(await text(page, '[data-testid=details-report-sha]'), sha256)
      assert.equal(await page.isVisible('[data-testid=details-report-text]'), false, 'folded at first')
      await page.click('.error__report summary')
      assert.equal(await text(page, '[data-testid=details-report-text]'), reportText)
    } finally {
      await page.close()
    }
  }
})

test('long failure texts wrap and scroll inside the view; nothing is cut off out of reach', async () => {
  const long = Array.from({ length: 40 }, (_, i) => `step ${i}: /private/var/folders/zz/${'x'.repeat(60)}/component.7z`).join(' ')
  const { page } = await openPage(browser.context, servers.green.url, { initAnswer: WITH_LOG })
  try {
    await failWith(page, { message: long, kind: null, detail: long })
    const banner = await page.$eval('[data-testid=error-message]', (el) => ({
      scrolls: el.scrollHeight > el.clientHeight,
      overflow: getComputedStyle(el).overflowY,
      tabindex: el.getAttribute('tabindex'),
      wide: el.scrollWidth > el.clientWidth,
      bottom: el.getBoundingClientRect().bottom,
    }))
    assert.deepEqual(banner, { scrolls: true, overflow: 'auto', tabindex: '0', wide: false, bottom: banner.bottom })
    assert.ok(banner.bottom <= 250, 'the text stays in the banner')
    // reachable by keyboard: the text is the first stop, and the arrow keys scroll it
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'error-message')
    await page.keyboard.press('PageDown')
    await page.waitForFunction(() => document.querySelector('[data-testid=error-message]').scrollTop > 0, null, { polling: 50 })

    await page.click('[data-testid=details-toggle]')
    const details = await page.$eval('.error__details-text', (el) => ({
      scrolls: el.scrollHeight > el.clientHeight,
      wide: el.scrollWidth > el.clientWidth,
    }))
    assert.deepEqual(details, { scrolls: true, wide: false })
    const panel = await box(page, '[data-testid=details]')
    const retry = await box(page, '[data-testid=retry]')
    const toggle = await box(page, '[data-testid=details-toggle]')
    assert.ok(panel.bottom <= retry.top && retry.bottom <= 441, 'details above Retry, Retry inside the window')
    assert.ok(toggle.left >= retry.right, 'Details beside Retry')
  } finally {
    await page.close()
  }
})

test('the progress bar, the slides and reduced motion for assistive technology', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const { page } = await openPage(browser.context, servers.green.url, { reducedMotion })
    try {
      await page.waitForSelector('.app[data-view=getInfo]')
      const slides = await page.$$eval('.carousel__slide', (els) =>
        els.map((el) => [el.getAttribute('role'), document.getElementById(el.getAttribute('aria-labelledby'))?.textContent, el.getAttribute('aria-hidden')]),
      )
      assert.deepEqual(slides, [
        ['group', 'Download and save YouTube videos for free', null],
        ['group', 'Support downloading YouTube video at the best quality', 'true'],
        ['group', 'Extract audio from YouTube video and quickly download it', 'true'],
        ['group', 'Fast, reliable and easy to use', 'true'],
      ])
      await page.clock.runFor(3000 + 4500 * 2)
      const active = await page.getAttribute('[data-testid=carousel]', 'data-active')
      assert.equal(active, reducedMotion === 'reduce' ? '0' : '3', reducedMotion)

      await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 37.5, total_bytes: 8 * MB })
      await page.waitForSelector('.app[data-view=download]')
      const bar = await page.$eval('[role=progressbar]', (el) => ({
        now: el.getAttribute('aria-valuenow'),
        text: el.getAttribute('aria-valuetext'),
        label: document.getElementById(el.getAttribute('aria-labelledby'))?.textContent,
      }))
      assert.deepEqual(bar, { now: '38', text: '38%, 3.1 MB of 8.3 MB', label: 'Downloading...' })
    } finally {
      await page.close()
    }
  }
})

// WCAG 2.2 AA beyond what axe measures: every control a target of 24 px square at least (2.5.8),
// and the control that has the focus never hidden behind a dialog or the banner (2.4.11).
async function assertTargetsAndFocus(page, where) {
  const small = await page.$$eval('button, [role=checkbox], input', (els) =>
    els
      .filter((el) => el.getClientRects().length > 0 && !el.closest('[aria-hidden=true]'))
      .map((el) => [el.dataset.testid ?? el.className, el.getBoundingClientRect()])
      .filter(([, r]) => r.width < 24 || r.height < 24)
      .map(([name, r]) => `${name} ${r.width}x${r.height}`),
  )
  assert.deepEqual(small, [], `${where}: targets under 24 px`)
  const hidden = []
  let first = null
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab')
    const seen = await page.evaluate(() => {
      const el = document.activeElement
      if (!el || el === document.body) return null
      const r = el.getBoundingClientRect()
      const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1)
      const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1)
      const hit = document.elementFromPoint(x, y)
      const inside = r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth
      return { name: el.dataset.testid ?? el.className, shown: inside && Boolean(hit) && (el.contains(hit) || hit.contains(el)) }
    })
    if (!seen) continue
    if (seen.name === first) break
    first ??= seen.name
    if (!seen.shown) hidden.push(seen.name)
  }
  assert.deepEqual(hidden, [], `${where}: focused controls hidden`)
  await page.evaluate(() => document.activeElement?.blur())
}

async function assertAccessible(page, where, results) {
  // Nothing hovered, no colour half-way through a transition.
  await page.mouse.move(1, 1)
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { polling: 50 })
  const violations = (await axeViolations(page)).filter((v) => v.impact === 'serious' || v.impact === 'critical')
  const found = []
  for (const v of violations) {
    for (const node of v.nodes) {
      if (v.id === 'color-contrast') {
        const { fgColor, bgColor, contrastRatio } = node.any[0]?.data ?? {}
        found.push(`${where}: ${fgColor} on ${bgColor} = ${contrastRatio} at ${node.target.join(' ')}`)
      } else {
        found.push(`${where}: ${v.id} (${v.impact}) at ${node.target.join(' ')}`)
      }
    }
  }
  results.push(`${where}: ${found.length} serious or critical`)
  assert.deepEqual(found, [])
  await assertTargetsAndFocus(page, where)
}

test('axe, contrast included, finds nothing serious in any view of any theme; targets and focus hold', async () => {
  const seen = []
  for (const theme of ['green', 'blue', 'cyan', 'orange']) {
    const { page } = await openPage(browser.context, servers[theme].url, { initDelayed: true, initAnswer: WITH_LOG })
    try {
      await page.waitForSelector('[data-testid=welcome-banner]')
      await assertAccessible(page, `${theme} welcome`, seen)
      await page.click('[data-testid=licence-link]')
      await page.waitForSelector('[data-testid=licence-dialog]')
      await assertAccessible(page, `${theme} licence`, seen)
      await page.keyboard.press('Escape')
      await page.click('[data-testid=customize]')
      await assertAccessible(page, `${theme} setup, empty`, seen)
      await page.evaluate(() => window.__releaseInit())
      await page.waitForSelector('.app[data-view=getInfo]')
      await assertAccessible(page, `${theme} getInfo`, seen)
      await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 40, total_bytes: 8 * MB })
      await page.clock.runFor(1000)
      await assertAccessible(page, `${theme} download`, seen)
      await emit(page, 'install_waiting', { host: 'dl.tamrisk.example' })
      await page.waitForSelector('text=Waiting for dl.tamrisk.example…')
      await assertAccessible(page, `${theme} download, waiting`, seen)
      await emit(page, 'install_waiting', { host: null })
      await emit(page, 'close_requested', null)
      await page.waitForSelector('[data-testid=quit-dialog]')
      await assertAccessible(page, `${theme} quit dialog`, seen)
      await page.keyboard.press('Escape')
      await emit(page, 'install_state_changed', { state: 'Installing', role: 'core', progress: 60, total_bytes: 8 * MB })
      await page.clock.runFor(200)
      await assertAccessible(page, `${theme} install`, seen)
      await emit(page, 'install_finished', { error: true, message: 'Download failed', kind: 'disk_full', detail: 'No space left on device', context: { required_bytes: 1_500_000_000 } })
      await page.waitForSelector('.app[data-view=error]')
      await assertAccessible(page, `${theme} error`, seen)
      // by keyboard: a hovered link changes colour, and axe would catch it half-way
      await page.focus('[data-testid=details-toggle]')
      await page.keyboard.press('Enter')
      await page.waitForSelector('[data-testid=details]')
      await assertAccessible(page, `${theme} error details`, seen)
      await page.click('[data-testid=retry]')
      await emit(page, 'install_finished', { error: false, message: null, kind: null, detail: null, context: null })
      await page.waitForSelector('.app[data-view=success]')
      await assertAccessible(page, `${theme} success`, seen)
    } finally {
      await page.close()
    }
  }
  console.log(seen.join('\n'))
  assert.equal(seen.length, 4 * 11)
})

const PROXY_ASKS = {
  error: true,
  message: 'Proxy authentication required',
  kind: 'proxy',
  detail: 'HTTP 407 from proxy proxy.corp.example:3128',
  context: { host: 'proxy.corp.example:3128', status: 407 },
}

test('the proxy sign-in: labelled fields, paste, Escape cancels to Retry, Enter signs in and starts again', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initAnswer: WITH_LOG })
  try {
    await failWith(page, PROXY_ASKS)
    await page.waitForSelector('[data-testid=proxy-dialog]')
    const dialog = await page.$eval('[role=dialog]:has([data-testid=proxy-dialog])', (el) => ({
      name: document.getElementById(el.getAttribute('aria-labelledby'))?.textContent.trim(),
      description: document.getElementById(el.getAttribute('aria-describedby'))?.textContent.trim(),
      modal: el.getAttribute('aria-modal'),
    }))
    assert.deepEqual(dialog, {
      name: 'Proxy sign-in',
      description: 'The proxy \u2068proxy.corp.example:3128\u2069 asks for a user name and password.',
      modal: 'true',
    })
    const fields = await page.$$eval('[data-testid=proxy-dialog] input', (els) =>
      els.map((el) => [el.labels[0]?.textContent.trim(), el.type, el.getAttribute('autocomplete'), el.readOnly]),
    )
    assert.deepEqual(fields, [
      ['User name', 'text', 'off', false],
      ['Password', 'password', 'off', false],
    ])
    assert.equal(await focused(page), 'proxy-user')

    // Escape cancels: the error view with its Retry, the fields empty, nothing sent
    await page.keyboard.type('jdoe')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid=proxy-dialog]', { state: 'detached' })
    assert.equal(await view(page), 'error')
    assert.equal(await focused(page), 'retry')
    assert.deepEqual(await calls(page, 'set_proxy_credentials'), [])
    assert.equal((await calls(page, 'install')).length, 1)

    // Retry meets the 407 again: the dialog opens empty
    await page.keyboard.press('Enter')
    await failWith(page, PROXY_ASKS)
    await page.waitForSelector('[data-testid=proxy-dialog]')
    assert.equal(await page.inputValue('[data-testid=proxy-user]'), '')
    assert.equal(await page.$('[data-testid=proxy-rejected]'), null)

    // typed and pasted; Enter in the password field signs in
    await page.keyboard.type('corp\\jdoe')
    await page.keyboard.press('Tab')
    assert.equal(await focused(page), 'proxy-password')
    await page.evaluate(() => {
      const data = new DataTransfer()
      data.setData('text/plain', 'Wint3r!pass')
      const field = document.querySelector('[data-testid=proxy-password]')
      // a paste the page does not refuse is inserted by the browser, as a user's paste would be
      const allowed = field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
      if (allowed) document.execCommand('insertText', false, data.getData('text/plain'))
    })
    assert.equal(await page.inputValue('[data-testid=proxy-password]'), 'Wint3r!pass')
    await page.keyboard.press('Enter')
    await page.waitForSelector('.app[data-view=getInfo]')
    assert.equal(await page.$('[data-testid=proxy-dialog]'), null)
    assert.deepEqual(await calls(page, 'set_proxy_credentials'), [{ proxy: 'proxy.corp.example:3128', user: 'corp\\jdoe', password: 'Wint3r!pass' }])
    const all = await page.evaluate(() => window.__calls.map((c) => c.cmd))
    assert.deepEqual(all.slice(all.indexOf('set_proxy_credentials')), ['set_proxy_credentials', 'install'])

    // refused again: asked again with the line saying so; the details never hold the sign-in
    await failWith(page, PROXY_ASKS)
    await page.waitForSelector('[data-testid=proxy-rejected]')
    assert.equal(await text(page, '[data-testid=proxy-rejected]'), 'The proxy did not accept this user name and password. Please try again.')
    assert.equal(await page.inputValue('[data-testid=proxy-password]'), '')
    await page.click('[data-testid=proxy-cancel]')
    await page.click('[data-testid=details-toggle]')
    const details = await text(page, '[data-testid=details]')
    const posts = JSON.stringify(await calls(page, 'post_state_to_tracer'))
    for (const secret of ['Wint3r!pass', 'jdoe']) {
      assert.ok(!details.includes(secret), 'details')
      assert.ok(!posts.includes(secret), 'tracer posts')
    }
    await shot(page, 'green-error-proxy-details')
  } finally {
    await page.close()
  }
})

test('the proxy sign-in passes axe with contrast, targets and focus in every theme and right to left', async () => {
  const seen = []
  for (const [theme, language] of [['green', 'en-US'], ['blue', 'en-US'], ['cyan', 'en-US'], ['orange', 'en-US'], ['green', 'ar']]) {
    const { page } = await openPage(browser.context, servers[theme].url, { language })
    try {
      await failWith(page, PROXY_ASKS)
      await page.waitForSelector('[data-testid=proxy-dialog]')
      await page.evaluate(() => document.fonts.ready)
      if (theme === 'green' && language === 'en-US') await shot(page, 'green-proxy-sign-in')
      await assertAccessible(page, `${theme} ${language} proxy sign-in`, seen)
      await page.fill('[data-testid=proxy-user]', 'jdoe')
      await page.fill('[data-testid=proxy-password]', 'x')
      await page.click('[data-testid=proxy-submit]')
      await failWith(page, PROXY_ASKS)
      await page.waitForSelector('[data-testid=proxy-rejected]')
      if (theme === 'green' && language === 'ar') await shot(page, 'green-proxy-sign-in-refused-ar')
      await assertAccessible(page, `${theme} ${language} proxy sign-in, refused`, seen)
    } finally {
      await page.close()
    }
  }
  console.log(seen.join('\n'))
  assert.equal(seen.length, 5 * 2)
})
