// The two JavaScript modules the agent writes into the framework's
// node_modules. Kept as text here so the agent carries them itself; the
// placeholders are filled in by helper_packages.cpp.

#include "automation/framework/helper_packages.h"

namespace telvoro {

// Supplies the JavaScript source of two Node modules as string templates, to be turned into files
// by code that replaces their placeholders. A trained automation calls the first module's ask(),
// which checks its settings from the environment, starts the claude program without tools, feeds
// it the prompt on stdin and resolves with its trimmed stdout. The second module turns a run's
// values or its error into one result object, writes that as result.json and renders the same
// object as result.html. The modules share no state; both take their settings from TELVORO_
// environment variables, so whoever launches the run must set these first.
std::string_view ai_helper_template() {
    // The raw string ends at the first closing parenthesis followed by js and a quote, so the
    // module text must not contain that sequence. In ask(), settle() lets only the first of
    // timeout, start error and close decide the promise. After 180 s the promise is rejected at
    // once, then the child gets SIGTERM and 5 s later SIGKILL; unref() keeps that last timer from
    // holding the automation's process open. Stdout stops growing once it has reached its cap,
    // while stderr keeps its last 4000 characters, of which an error message shows 500. A model
    // starting with a dash is refused because it would read as an option.
    return R"js(// telvoro-ai __VERSION__ - AI steps of trained automations.
//
// The Telvoro agent writes this package into the automation framework and
// replaces it on every install, update and run: changes here do not last.
//
//   const { ask } = require('telvoro-ai');
//   const summary = await ask('Summarise these prices in one sentence', rows);
'use strict';

const { spawn } = require('child_process');
const os = require('os');

const VERSION = '__VERSION__';
const PREAMBLE =
  'You are one text step inside an unattended automation. Nobody reads questions. ' +
  'Answer with the requested result only - no preamble, no follow-up offers.';
const MAX_STDOUT = 8388608;
const MAX_STDERR = 4000;
const LIMIT_MS = 180000;
const KILL_GRACE_MS = 5000;

function envText(name) {
  const value = process.env[name];
  return typeof value === 'string' ? value.trim() : '';
}

function inputText(instruction, data) {
  let text = PREAMBLE + '\n\n## Instruction\n' + instruction + '\n';
  if (data !== undefined && data !== null) {
    const shown = typeof data === 'string' ? data : String(JSON.stringify(data, null, 2));
    text += '\n## Data\n' + shown + '\n';
  }
  return text;
}

function ask(instruction, data) {
  return new Promise((resolve, reject) => {
    const cli = envText('TELVORO_AI_CLI') || 'claude';
    const executable = envText('TELVORO_AI_EXECUTABLE');
    const model = envText('TELVORO_AI_MODEL');
    const wanted = instruction === undefined || instruction === null ? '' : String(instruction).trim();
    if (cli !== 'claude') {
      reject(new Error('telvoro-ai: AI steps need Claude Code; this automation runs with ' + cli +
        ". Choose Claude as the automation's CLI on this device."));
      return;
    }
    if (!executable) {
      reject(new Error('telvoro-ai: Claude Code was not found for this run (TELVORO_AI_EXECUTABLE is empty)'));
      return;
    }
    if (model && (model.startsWith('-') || /\s/.test(model))) {
      reject(new Error('telvoro-ai: invalid model name'));
      return;
    }
    if (!wanted) {
      reject(new Error('telvoro-ai: ask() needs an instruction'));
      return;
    }

    const args = ['-p', '--output-format', 'text', '--tools', '', '--strict-mcp-config',
      '--no-session-persistence', '--permission-mode', 'default'];
    if (model) args.push('--model', model);
    // The nested tool must not take itself for a child of another claude.
    const env = Object.assign({}, process.env);
    delete env.CLAUDECODE;
    delete env.CLAUDE_CODE_ENTRYPOINT;

    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
    };
    let child;
    try {
      child = spawn(executable, args, { cwd: os.tmpdir(), env, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (error) {
      reject(new Error('telvoro-ai: ' + executable + ' could not be started: ' + error.message));
      return;
    }
    const timer = setTimeout(() => {
      settle(reject, new Error('telvoro-ai: no answer within 180 s'));
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), KILL_GRACE_MS).unref();
    }, LIMIT_MS);

    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (out.length < MAX_STDOUT) out += chunk;
    });
    child.stderr.on('data', (chunk) => {
      err = (err + chunk).slice(-MAX_STDERR);
    });
    child.on('error', (error) => {
      settle(reject, new Error('telvoro-ai: ' + executable + ' could not be started: ' + error.message));
    });
    child.on('close', (code) => {
      if (code === 0) {
        settle(resolve, out.trim());
        return;
      }
      const told = err.trim() || out.trim();
      const detail = told ? ': ' + told.slice(-500) : '';
      settle(reject, new Error('telvoro-ai: ' + cli + ' ended with exit code ' + (code === null ? -1 : code) + detail));
    });
    // A tool that ended early makes the write fail; its exit tells why.
    child.stdin.on('error', () => {});
    child.stdin.end(inputText(wanted, data));
  });
}

module.exports = { ask, VERSION };
)js";
}

// writeResult() runs checkResult() before touching the disk, so bad input throws and leaves
// earlier result files alone; writeFailure() fills gaps with defaults instead, as it runs when
// something has already gone wrong. The language is the first non-blank of the caller's value,
// TELVORO_LANG, LC_ALL and LANG: "de_DE.UTF-8" gives "de-DE", while "C.UTF-8" gives "en". Without
// decimals a whole number shows none and other numbers two, so 1.659 becomes "1.66" in English,
// and with decimals 3 stays "1.659". Each display text is stored in the JSON, so the page shows
// the same wording. escapeHtml() must replace & first, or it would escape its own entities.
std::string_view result_helper_template() {
    return R"js(// telvoro-result __VERSION__ - the result page of an automation run.
//
// The Telvoro agent writes this package into the automation framework and
// replaces it on every install, update and run: changes here do not last.
//
//   const { writeResult, writeFailure } = require('telvoro-result');
//   writeResult({ title: 'Fuel price', values: [{ label: 'Diesel', value: 1.659, unit: 'EUR/l', decimals: 3 }] });
//   // on error: writeFailure(error, { title: 'Fuel price' }); process.exit(1);
'use strict';

const fs = require('fs');
const path = require('path');

const VERSION = '__VERSION__';
const CSS = __CSS__;

function isBlank(text) {
  return typeof text !== 'string' || text.trim() === '';
}

function pickLang(given) {
  const sources = [given, process.env.TELVORO_LANG, process.env.LC_ALL, process.env.LANG];
  const text = sources.find((s) => typeof s === 'string' && s.trim() !== '');
  const match = text ? /^([A-Za-z]{2,3})(?:[-_]([A-Za-z]{2}))?(?![A-Za-z])/.exec(text.trim()) : null;
  if (!match || match[1].toLowerCase() === 'c') return 'en';
  const language = match[1].toLowerCase();
  return match[2] ? language + '-' + match[2].toUpperCase() : language;
}

function supported(lang) {
  try {
    return Intl.NumberFormat.supportedLocalesOf([lang]).length > 0;
  } catch (error) {
    return false;
  }
}

function formatNumber(value, decimals, signed, lang) {
  const digits = Number.isInteger(decimals)
    ? Math.min(20, Math.max(0, decimals))
    : (Number.isInteger(value) ? 0 : 2);
  if (supported(lang)) {
    return new Intl.NumberFormat(lang, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
      signDisplay: signed ? 'exceptZero' : 'auto',
    }).format(value);
  }
  return (signed && value > 0 ? '+' : '') + value.toFixed(digits);
}

function formatTime(time, lang) {
  const date = time instanceof Date ? time : new Date(time);
  if (!Number.isNaN(date.getTime()) && supported(lang)) {
    return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
  }
  const iso = Number.isNaN(date.getTime()) ? String(time) : date.toISOString();
  return iso.slice(0, 16).replace('T', ' ');
}

function formatValue(value, decimals, signed, lang) {
  if (value === null || value === undefined || value === '') return '\u2013';
  if (typeof value === 'number' && Number.isFinite(value)) return formatNumber(value, decimals, signed, lang);
  if (value === true) return '\u2713';
  if (value === false) return '\u2013';
  if (value instanceof Date) return formatTime(value, lang);
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function checkResult(data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) {
    throw new Error('telvoro-result: writeResult needs an object');
  }
  if (isBlank(data.title)) throw new Error('telvoro-result: title is missing');
  if (!Array.isArray(data.values) || data.values.length === 0) {
    throw new Error('telvoro-result: values must be a non-empty list of {label, value}');
  }
  data.values.forEach((value, index) => {
    if (!value || isBlank(value.label)) throw new Error('telvoro-result: values[' + index + '].label is missing');
  });
  const table = data.table;
  if (table !== undefined && table !== null) {
    if (!Array.isArray(table.columns) || !Array.isArray(table.rows) || !table.rows.every(Array.isArray)) {
      throw new Error('telvoro-result: table must be {columns: [...], rows: [[...], ...]}');
    }
  }
}

function given(value) {
  return value !== undefined && value !== null && String(value) !== '';
}

function resultValue(value, lang) {
  const item = { label: value.label, value: value.value === undefined ? null : value.value };
  if (given(value.unit)) item.unit = String(value.unit);
  if (given(value.hint)) item.hint = String(value.hint);
  if (Number.isInteger(value.decimals)) item.decimals = value.decimals;
  if (value.signed) item.signed = true;
  item.display = typeof value.display === 'string'
    ? value.display
    : formatValue(item.value, item.decimals, item.signed, lang);
  return item;
}

function timeText(value) {
  if (value instanceof Date) return value.toISOString();
  return given(value) ? String(value) : new Date().toISOString();
}

function writeFiles(result, options) {
  const dir = (options && options.dir) || process.env.TELVORO_RUN_DIR || process.cwd();
  fs.mkdirSync(dir, { recursive: true });
  const json = path.join(dir, 'result.json');
  const html = path.join(dir, 'result.html');
  fs.writeFileSync(json, JSON.stringify(result, null, 2) + '\n');
  fs.writeFileSync(html, renderHtml(result));
  return { json, html };
}

function writeResult(data, options) {
  checkResult(data);
  const lang = pickLang(data.lang);
  const result = {
    ok: true,
    title: data.title.trim(),
    values: data.values.map((value) => resultValue(value, lang)),
    measuredAt: timeText(data.measuredAt),
    lang,
  };
  if (data.note !== undefined && data.note !== null) result.note = String(data.note);
  if (data.table && data.table.rows.length > 0) result.table = { columns: data.table.columns, rows: data.table.rows };
  return writeFiles(result, options);
}

function writeFailure(error, data, options) {
  const info = data && typeof data === 'object' ? data : {};
  let message = error && typeof error === 'object' && error.message ? error.message : error;
  message = message === undefined || message === null ? '' : String(message).trim();
  const result = {
    ok: false,
    title: isBlank(info.title) ? 'Result' : info.title.trim(),
    error: message || 'unknown error',
    measuredAt: new Date().toISOString(),
    lang: pickLang(info.lang),
  };
  return writeFiles(result, options);
}

function valuesHtml(result) {
  let out = '<div class="vals">\n';
  for (const value of result.values || []) {
    const unit = given(value.unit) ? '<span class="unit">' + escapeHtml(value.unit) + '</span>' : '';
    const hint = given(value.hint) ? '<div class="hint">' + escapeHtml(value.hint) + '</div>' : '';
    const shown = typeof value.display === 'string'
      ? value.display
      : formatValue(value.value, value.decimals, value.signed, result.lang);
    out += '<div class="val"><div class="lbl">' + escapeHtml(value.label) + '</div><div class="num">' +
      escapeHtml(shown) + unit + '</div>' + hint + '</div>\n';
  }
  return out + '</div>\n';
}

function tableHtml(result) {
  const table = result.table;
  if (!table || !Array.isArray(table.rows) || table.rows.length === 0) return '';
  let out = '<div class="tbl"><table>\n<tr>';
  for (const column of table.columns || []) out += '<th>' + escapeHtml(formatValue(column, undefined, false, result.lang)) + '</th>';
  out += '</tr>\n';
  for (const row of table.rows) {
    out += '<tr>';
    for (const cell of row) {
      const number = typeof cell === 'number';
      out += '<td' + (number ? ' class="n"' : '') + '>' + escapeHtml(formatValue(cell, undefined, false, result.lang)) + '</td>';
    }
    out += '</tr>\n';
  }
  return out + '</table></div>\n';
}

function failureHtml(result) {
  const word = String(result.lang || '').toLowerCase().startsWith('de') ? 'Fehlgeschlagen' : 'Failed';
  return '<p class="status bad"><span class="dot"></span>' + word + '</p>\n' +
    '<p class="err">' + escapeHtml(result.error || 'unknown error') + '</p>\n';
}

function renderHtml(result) {
  const lang = result.lang || 'en';
  const title = escapeHtml(result.title || 'Result');
  let body;
  if (result.ok === false) {
    body = failureHtml(result);
  } else {
    body = valuesHtml(result) + tableHtml(result);
    if (given(result.note)) body += '<p class="note">' + escapeHtml(result.note) + '</p>\n';
  }
  const measured = result.measuredAt
    ? '<footer><time datetime="' + escapeHtml(result.measuredAt) + '">' +
      escapeHtml(formatTime(result.measuredAt, lang)) + '</time></footer>\n'
    : '';
  return '<!doctype html>\n<html lang="' + escapeHtml(lang) + '"><head><meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    '<meta name="color-scheme" content="dark light"><title>' + title + '</title>\n' +
    '<style>' + CSS + '</style></head>\n<body>\n<main class="card">\n<h1>' + title + '</h1>\n' +
    body + measured + '</main>\n</body></html>\n';
}

module.exports = { writeResult, writeFailure, renderHtml, VERSION };
)js";
}

}  // namespace telvoro
