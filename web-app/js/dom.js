// Small DOM helpers. Every value goes in as text, never as markup.

export function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'text') node.textContent = String(value);
        else if (key === 'class') node.className = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
        else if (key in node && typeof value !== 'string') node[key] = value;
        else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of [].concat(children)) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

export const $ = (id) => document.getElementById(id);

export function show(node, visible = true) {
    node.hidden = !visible;
}

export function set_message(node, text, kind = '') {
    node.textContent = text || '';
    node.dataset.kind = kind;
}

export function fill_select(select, options, { keep_first = true } = {}) {
    const first = keep_first ? select.options[0] : null;
    const current = select.value;
    select.replaceChildren(...(first ? [first] : []), ...options.map(([value, label]) => el('option', { value, text: label })));
    if ([...select.options].some((o) => o.value === current)) select.value = current;
}
