import { describe, test, expect } from 'vitest'
import { createInstaller } from '../../src/flow/installer.js'
import { setupI18n } from '../../src/i18n/index.js'
import { fakeBridge } from './fakeBridge.js'

const appInfo = {
  app: 'halcyra',
  brand: 'tamrisk',
  name: 'Tamrisk Clipway',
  appId: 'com.tamrisk.clipway',
  company: 'Tamrisk',
  business: 'video',
  mac: { feedURL: 'https://dl.example/clipway-for-mac/latest-mac.yml', trace: {} },
  win: { feedURL: 'https://dl.example/clipway-for-windows/latest.yml', trace: {} },
}
const SHA = 'a3f1'.repeat(16)
const TEXT = '[2027-01-04][08:00:01][ERROR][kestrel] failed to install app: ~/x.7z is damaged\n'

function installerAnswering(handler) {
  const errors = []
  const fake = fakeBridge({ error_report_preview: handler })
  const i18n = setupI18n({ languageTag: 'en', productLocale: {} })
  const installer = createInstaller({
    bridge: fake.bridge,
    appInfo,
    appResource: { window: { width: 588, height: 441 } },
    t: i18n.global.t,
    log: { log: () => {}, error: (...args) => errors.push(args.join(' ')) },
  })
  return { fake, installer, errors }
}

// What the Details show of the error report: the native answer read as it is, the text and hash
// taken from it alone; anything but a sound report (off, a failed call, a malformed answer)
// shows nothing, so the rest of the Details stays as it was.
describe('the error report in the Details', () => {
  test.each([
    ['sent', { text: TEXT, sha256: SHA, sent: true, bytes: 812 }, { sent: true, text: TEXT, sha256: SHA, bytes: 812 }],
    ['would be sent', { text: TEXT, sha256: SHA, sent: false, bytes: 812 }, { sent: false, text: TEXT, sha256: SHA, bytes: 812 }],
    ['reports off or nothing failed', { sent: false, off: true }, null],
    ['off wins over a stray text', { sent: false, off: true, text: TEXT, sha256: SHA }, null],
    ['no answer', null, null],
    ['a hash that is not one', { text: TEXT, sha256: 'not-hex', sent: true, bytes: 1 }, null],
    ['an upper-case hash', { text: TEXT, sha256: SHA.toUpperCase(), sent: true, bytes: 1 }, null],
    ['no text', { sha256: SHA, sent: true, bytes: 1 }, null],
    ['sent missing', { text: TEXT, sha256: SHA, bytes: 1 }, null],
    ['a size that is no count', { text: TEXT, sha256: SHA, sent: true, bytes: '812' }, { sent: true, text: TEXT, sha256: SHA, bytes: null }],
  ])('%s', async (_, answer, shown) => {
    const { fake, installer } = installerAnswering(() => answer)
    expect(await installer.errorReportPreview()).toEqual(shown)
    expect(fake.named('error_report_preview')).toEqual([{}])
  })

  test('a failed command is logged and shows nothing; the next opening asks again', async () => {
    let calls = 0
    const { fake, installer, errors } = installerAnswering(() => {
      if (calls++ === 0) throw new Error('command error_report_preview not found')
      return { text: TEXT, sha256: SHA, sent: false, bytes: 5 }
    })
    expect(await installer.errorReportPreview()).toBeNull()
    expect(errors).toEqual(['error_report_preview error: Error: command error_report_preview not found'])
    expect(await installer.errorReportPreview()).toEqual({ sent: false, text: TEXT, sha256: SHA, bytes: 5 })
    expect(fake.named('error_report_preview')).toHaveLength(2)
  })
})
