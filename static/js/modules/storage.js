// The storage panel of the device tab.
//
// ==== Recordings directory ====
// Self-contained (its imports carry names of their own), so the FTP half can follow in the same file.
import { fetchWithAuth as fetchRecordingsDir } from './api.js';
import { showNotification as notifyRecordingsDir } from './ui.js';

export async function loadStorageSettings() {
    const field = document.getElementById('recordingsDir');
    const response = await fetchRecordingsDir('/api/storage/settings');
    if (!field || !response || !response.ok) return;
    try {
        const data = await response.json();
        if (data && typeof data.recordings_dir === 'string' && data.recordings_dir) field.value = data.recordings_dir;
    } catch (err) {
        console.error('Storage settings:', err);
    }
}

export async function saveStorageSettings() {
    const field = document.getElementById('recordingsDir');
    const dir = field ? field.value.trim() : '';
    if (!dir) {
        notifyRecordingsDir('Укажите папку для записей', 'error');
        return;
    }
    const response = await fetchRecordingsDir('/api/storage/settings', {
        method: 'POST',
        body: JSON.stringify({ recordings_dir: dir }),
    });
    if (!response) {
        notifyRecordingsDir('Ошибка сохранения', 'error');
        return;
    }
    if (!response.ok) {
        notifyRecordingsDir('Ошибка сохранения настроек', 'error');
        return;
    }
    notifyRecordingsDir('Настройки хранилища сохранены', 'success');
    // Shown only: the FTP root is saved with the FTP settings.
    const ftpRoot = document.getElementById('ftpRootDir');
    if (ftpRoot && !ftpRoot.value) ftpRoot.value = dir;
}
// ==== End of the recordings directory ====
